/*
 * Opens an output folder one path component at a time, each openat relative to the descriptor of
 * the folder above, so the walk never goes back through the path by name. components splits the
 * path, openOutputFolder walks it from "/" or "." and makes missing folders on request, and
 * openFailure turns a failed open into reason text.
 */
#include "engine/output_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

constexpr const char* kLinkRefused = "it is a symbolic link, which is not followed";

// Empty parts are dropped, so "/a//b/" gives {"a","b"}, while "" and "/" give none.
std::vector<std::string> components(const std::string& path)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        const size_t slash = path.find('/', start);
        const size_t end = slash == std::string::npos ? path.size() : slash;
        if (end > start)
            parts.push_back(path.substr(start, end - start));
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return parts;
}

// The system's reason for the last failed openat of `name` in `folder`; a
// link met where none is followed gives ENOTDIR, said in plainer words.
std::string openFailure(int folder, const std::string& name, bool noFollow)
{
    // errno is read first because fstatat below may overwrite it.
    const int error = errno;
    struct stat st {};
    if (noFollow && fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return kLinkRefused;
    return std::strerror(error);
}

}  // namespace

int openOutputFolder(const std::string& path, bool create, bool noLinkAtLast, std::string& reason)
{
    constexpr int kFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    int folder = ::open(!path.empty() && path[0] == '/' ? "/" : ".", kFlags);
    if (folder < 0) {
        reason = std::strerror(errno);
        return -1;
    }
    const std::vector<std::string> parts = components(path);
    bool made = false;
    for (size_t i = 0; i < parts.size(); ++i) {
        const std::string& name = parts[i];
        // Once `made` is set it stays true, so every folder below one made here is also opened
        // without following a link.
        bool noFollow = made || (noLinkAtLast && i + 1 == parts.size());
        int next = ::openat(folder, name.c_str(), kFlags | (noFollow ? O_NOFOLLOW : 0));
        if (next < 0 && errno == ENOENT && create) {
            // EEXIST is accepted because the folder may appear between the failed openat and
            // mkdirat, and the O_NOFOLLOW reopen then refuses a link there.
            if (::mkdirat(folder, name.c_str(), 0777) != 0 && errno != EEXIST) {
                reason = std::strerror(errno);
                ::close(folder);
                return -1;
            }
            made = noFollow = true;
            next = ::openat(folder, name.c_str(), kFlags | O_NOFOLLOW);
        }
        if (next < 0) {
            reason = openFailure(folder, name, noFollow);
            ::close(folder);
            return -1;
        }
        ::close(folder);
        // The previous descriptor is closed once the next is open, so one is held at a time.
        folder = next;
    }
    return folder;
}

bool makeOutputFolder(const std::string& path, bool noLinkAtLast, std::string& reason)
{
    const int folder = openOutputFolder(path, true, noLinkAtLast, reason);
    if (folder < 0)
        return false;
    ::close(folder);
    return true;
}
