/*
 * Starts one Xvfb server for the window tests and points DISPLAY at it. launch spawns Xvfb with
 * -displayfd on a pipe and reads the display number it writes. startXvfb runs launch only on its
 * first call and hands every caller that same result and error text. The pid kept in `server` is
 * shared with XvfbEnvironment, which gtest runs after the last test to close GLFW, then stop and
 * reap the server.
 */
#include "tests/window/xvfb_display.h"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

extern char** environ;

namespace velk_test {
namespace {

pid_t server = 0;
std::string serverError;

// Stops the server after the last test; GLFW lets go of it first, so no
// client sees the connection drop.
class XvfbEnvironment : public ::testing::Environment {
public:
    void TearDown() override
    {
        if (server <= 0)
            return;
        glfwTerminate();
        kill(server, SIGTERM);
        int status = 0;
        waitpid(server, &status, 0);
        server = 0;
    }
};

const bool registered = (::testing::AddGlobalTestEnvironment(new XvfbEnvironment), true);

bool launch(const char* screenGeometry)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        serverError = "no pipe";
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    const std::string fd = std::to_string(pipeFds[1]);
    std::string program = "Xvfb", displayFd = "-displayfd", screen = "-screen", zero = "0",
                geometry = screenGeometry, noTcp = "-nolisten", tcp = "tcp";
    char* argv[] = {program.data(), displayFd.data(), const_cast<char*>(fd.c_str()), screen.data(),
                    zero.data(),    geometry.data(),  noTcp.data(),                   tcp.data(),
                    nullptr};
    const int spawned = posix_spawnp(&server, "Xvfb", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // Only the child keeps the write end, so if Xvfb exits without writing a number the read below
    // sees end of file instead of blocking.
    close(pipeFds[1]);
    if (spawned != 0) {
        close(pipeFds[0]);
        server = 0;
        serverError = "Xvfb cannot be started";
        return false;
    }
    // The server writes its display number once it accepts clients.
    std::string number;
    char c = 0;
    while (read(pipeFds[0], &c, 1) == 1 && c != '\n')
        number += c;
    close(pipeFds[0]);
    if (number.empty()) {
        serverError = "Xvfb did not start";
        return false;
    }
    // A number "1" read from the pipe gives DISPLAY ":1".
    setenv("DISPLAY", (":" + number).c_str(), 1);
    return true;
}

}  // namespace

bool startXvfb(std::string& error, const char* screenGeometry)
{
    // A function-local static, so later calls skip launch and their geometry is ignored.
    static const bool started = launch(screenGeometry);
    error = serverError;
    return started;
}

}  // namespace velk_test
