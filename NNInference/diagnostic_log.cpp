#include "NNInference/diagnostic_log.h"

#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/folders.h"

namespace {

std::string timestampedEntry(const std::string& line)
{
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    char stamp[64];
    std::snprintf(stamp, sizeof(stamp), "%d-%d-%d %d:%d:%d ", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return stamp + line + "\n\n";
}

}  // namespace

void addLineToTempLog(std::string fileName, std::string line)
{
    const std::string folder = folders::logFolder();
    if (folder.empty())
        return;
    const std::string path = folder + "/" + fileName;
    // O_NOFOLLOW: a symbolic link at the log path is refused, never written through.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0)
        return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const std::string entry = timestampedEntry(line);
        // One write per entry, so entries of separate calls never interleave.
        ssize_t ignored = ::write(fd, entry.data(), entry.size());
        (void)ignored;
    }
    ::close(fd);
}
