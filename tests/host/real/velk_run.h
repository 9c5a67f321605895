// Runs the velk command as a user would: in a folder of its own, with the
// test's isolated environment, its two output streams kept apart.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/temp_home.h"

namespace velk_test {

inline std::string velkProgram() { return buildDir() + "/bin/velk"; }

// Starts a program in `folder` with the test's own environment less the
// variables named, without waiting for it; its output is appended to velk.out
// and velk.err there.
inline pid_t startIn(const std::string& folder, const std::vector<std::string>& arguments,
                     const std::vector<std::string>& unsetVariables = {})
{
    const pid_t child = ::fork();
    if (child == 0) {
        // Interrupts end it as they end a program started from a shell,
        // whatever the test runner ignores.
        for (const int signal : {SIGINT, SIGTERM, SIGHUP})
            ::signal(signal, SIG_DFL);
        if (::chdir(folder.c_str()) != 0)
            ::_exit(126);
        for (const std::string& name : unsetVariables)
            ::unsetenv(name.c_str());
        const int out = ::open("velk.out", O_WRONLY | O_CREAT | O_APPEND, 0600);
        const int err = ::open("velk.err", O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (out >= 0)
            ::dup2(out, 1);
        if (err >= 0)
            ::dup2(err, 2);
        std::vector<char*> argv;
        for (const std::string& a : arguments)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return child;
}

// Runs a program as startIn does and waits for it. Returns the exit code
// (-1 when it did not exit).
inline int runIn(const std::string& folder, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& unsetVariables = {})
{
    const pid_t child = startIn(folder, arguments, unsetVariables);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

struct VelkRun {
    int code = -1;
    std::string out;
    std::string err;
};

// One velk run in `folder` with these arguments (and without the variables
// named); what it printed on each stream.
inline VelkRun runVelk(const std::string& folder, std::vector<std::string> arguments,
                       const std::vector<std::string>& unsetVariables = {})
{
    ::unlink((folder + "/velk.out").c_str());
    ::unlink((folder + "/velk.err").c_str());
    arguments.insert(arguments.begin(), velkProgram());
    VelkRun run;
    run.code = runIn(folder, arguments, unsetVariables);
    run.out = readFile(folder + "/velk.out");
    run.err = readFile(folder + "/velk.err");
    return run;
}

}  // namespace velk_test
