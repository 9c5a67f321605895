#include "platform/web_page.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

extern char** environ;

bool openWebPage(const std::string& url)
{
    // A leading '-' would reach xdg-open as an option rather than an address.
    if (url.empty() || url.front() == '-')
        return false;
    std::string program = "xdg-open";
    std::string address = url;
    char* argv[] = {program.data(), address.data(), nullptr};
    pid_t child = 0;
    if (posix_spawnp(&child, "xdg-open", nullptr, nullptr, argv, environ) != 0)
        return false;
    // xdg-open may wait for the browser; nothing here waits for it, but the
    // child must not stay a zombie.
    std::thread([child] {
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}
