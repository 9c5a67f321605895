#include "platform/folders.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace folders {
namespace {

// The value of an XDG base folder variable, or nullptr. Only an absolute path
// counts, as the XDG base directory rules say: a relative one (a "~/.config"
// kept literally by quotes, say) would put the settings and caches below
// whatever folder the process runs in, a different set for every folder.
const char* xdgFolder(const char* name)
{
    const char* value = std::getenv(name);
    return value && value[0] == '/' ? value : nullptr;
}

std::string homeFolder()
{
    // A HOME that is no absolute path (a literal "~" of a service's unit or
    // a container's ENV line, "relative") is taken as none: the settings and
    // caches would go below whatever folder the process runs in, a folder
    // "~" with them among the user's photos.
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/')
        return home;
    // Without HOME (a service, "env -i"), the account's home; /tmp, which is
    // emptied at boot and shared with other users, only when there is none.
    std::vector<char> buffer(16384);
    passwd entry {};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && found->pw_dir[0] == '/')
        return found->pw_dir;
    return "/tmp";
}

std::string configRoot()
{
    const char* config = xdgFolder("XDG_CONFIG_HOME");
    return config ? config : homeFolder() + "/.config";
}

std::string cacheRoot()
{
    const char* cache = xdgFolder("XDG_CACHE_HOME");
    return cache ? cache : homeFolder() + "/.cache";
}

std::string hostExecutableName()
{
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0)
        return "host";
    path[n] = '\0';
    std::string full(path);
    const size_t slash = full.rfind('/');
    return slash == std::string::npos ? full : full.substr(slash + 1);
}

bool makeFolders(const std::string& path)
{
    // Parents with the usual mode, the last level private.
    for (size_t pos = 1; pos < path.size(); ++pos) {
        if (path[pos] != '/')
            continue;
        const std::string parent = path.substr(0, pos);
        if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

}  // namespace

std::string settingsFolder() { return configRoot() + "/Morvalinde"; }

std::string settingsFile() { return settingsFolder() + "/Morvalinde.plist"; }

std::string hostDefaultsFile() { return configRoot() + "/" + hostExecutableName() + ".defaults.plist"; }

bool isPrivateFolder(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool ensurePrivateFolder(const std::string& path)
{
    if (path.empty())
        return false;
    if (!makeFolders(path))
        return false;
    return isPrivateFolder(path);
}

bool ensureUserFolder(const std::string& path)
{
    if (path.empty() || !makeFolders(path))
        return false;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & S_IWOTH) == 0;
}

std::string logFolder()
{
    const char* runtime = xdgFolder("XDG_RUNTIME_DIR");
    if (runtime)
        return isPrivateFolder(runtime) || ensurePrivateFolder(runtime) ? std::string(runtime) : std::string();
    const std::string fallback = "/tmp/morvalinde-" + std::to_string(::geteuid());
    return ensurePrivateFolder(fallback) ? fallback : std::string();
}

std::string kernelCacheFolder()
{
    const std::string path = cacheRoot() + "/Morvalinde/clcache";
    return ensurePrivateFolder(path) ? path : std::string();
}

std::string runtimeKernelCacheFolder() { return cacheRoot() + "/Morvalinde/pocl"; }

std::string fallbackRuntimeKernelCacheFolder()
{
    const std::string base = logFolder();
    return base.empty() ? std::string() : base + "/morvalinde-pocl";
}

std::string onlineCacheFolder()
{
    const std::string path = cacheRoot() + "/Norvault";
    return ensurePrivateFolder(path) ? path : std::string();
}

}  // namespace folders
