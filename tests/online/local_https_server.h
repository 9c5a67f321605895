// A local HTTPS server for the tests of the service clients: Python's
// http.server (tests/online/https_server.py) on 127.0.0.1 only, with a
// certificate made at test time that the client under test is handed as its
// CA. It logs every request and keeps the body of the last upload.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_home.h"

extern char** environ;

namespace velk_test {

struct Certificate {
    std::string cert, key;
};

// A self-signed certificate for 127.0.0.1 in folder.
inline Certificate makeCertificate(const std::string& folder)
{
    Certificate c{folder + "/cert.pem", folder + "/key.pem"};
    const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                                "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                                c.key + "' -out '" + c.cert + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return c;
}

// One server process for one test case; `mode` chooses its replies.
class LocalServer {
public:
    LocalServer(const Certificate& certificate, const std::string& mode, const std::string& folder)
        : portFile(folder + "/" + mode + ".port"), logFile(folder + "/" + mode + ".log")
    {
        const std::string script = sourceDir() + "/tests/online/https_server.py";
        std::vector<std::string> args = {"/usr/bin/python3", script,           "--cert",      certificate.cert,
                                         "--key",            certificate.key,  "--mode",      mode,
                                         "--port-file",      portFile,         "--log-file",  logFile,
                                         "--time-limit",     "20"};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
            pid = -1;
        for (int i = 0; i < 200 && pid > 0 && port == 0; ++i) {
            const std::string text = readFile(portFile);
            if (!text.empty())
                port = std::atoi(text.c_str());
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~LocalServer()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;

    std::string host() const { return "127.0.0.1:" + std::to_string(port); }
    // One line per request: path, user agent and, for an upload, the Expect
    // header, separated by tabs.
    std::vector<std::string> requests() const
    {
        std::vector<std::string> lines;
        std::istringstream in(readFile(logFile));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    // Body and content type of the last upload.
    std::string uploadBody() const { return readFile(logFile + ".body"); }
    std::string uploadType() const { return readFile(logFile + ".type"); }

    pid_t pid = -1;
    int port = 0;

private:
    std::string portFile, logFile;
};

// A port on 127.0.0.1 that nothing listens on.
inline int closedPort()
{
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    close(s);
    return ntohs(address.sin_port);
}

}  // namespace velk_test
