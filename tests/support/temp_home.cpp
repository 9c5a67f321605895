/*
 * Keeps one temporary folder tree per test process in a function-local static: tempRoot makes it
 * on first call with mkdtemp, or adopts the folder the environment variable names when that is an
 * existing directory, and exports the path so processes started later find it. Only a root this
 * process made is marked owned, and removeTempRoot deletes only that one. makeTempDir and
 * isolateHome build folders below a root.
 */
#include "tests/support/temp_home.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace velk_test {
namespace {

// A death test run in the "threadsafe" style starts the test program again;
// that child finds its parent's root here and works inside it, so it leaves
// no folder behind when it dies.
constexpr const char* kInheritedRoot = "VELK_TEST_TEMP_ROOT";

struct Root {
    std::string path;
    // Stays false for an adopted root, so only the process that made the folder removes it.
    bool owned = false;
};

Root& rootStorage()
{
    static Root root;
    return root;
}

void mkdirPrivate(const std::string& path)
{
    // chmod applies only to the last folder; parents made on the way keep their default mode.
    fs::create_directories(path);
    ::chmod(path.c_str(), 0700);
}

}  // namespace

const std::string& tempRoot()
{
    Root& root = rootStorage();
    if (root.path.empty()) {
        const char* inherited = std::getenv(kInheritedRoot);
        std::error_code error;
        // An unset, empty or no longer existing value is ignored and a fresh folder is made.
        if (inherited && *inherited && fs::is_directory(inherited, error)) {
            root.path = inherited;
            return root.path;
        }
        std::string pattern = (fs::temp_directory_path() / "velk-test-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so `pattern` then holds the created
        // path.
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("cannot create the temporary test folder");
        root.path = pattern;
        root.owned = true;
        ::setenv(kInheritedRoot, root.path.c_str(), 1);
    }
    return root.path;
}

void removeTempRoot()
{
    Root& root = rootStorage();
    if (!root.owned)
        return;
    std::error_code ignored;
    // Errors are ignored so that cleanup never throws at the end of main.
    fs::remove_all(root.path, ignored);
}

std::string makeTempDir(const std::string& prefix)
{
    // Calling tempRoot here makes the root first if no call has made it yet.
    std::string pattern = tempRoot() + "/" + prefix + "-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create a temporary folder");
    return pattern;
}

void isolateHome(const std::string& root)
{
    const std::string home = root + "/home";
    const std::string config = home + "/.config";
    const std::string cache = home + "/.cache";
    const std::string runtime = root + "/run";
    for (const auto& dir : {home, config, cache, runtime})
        mkdirPrivate(dir);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);

    // Each process has its own PoCL cache: processes sharing one were seen
    // crashing inside PoCL's kernel cache look-up.
    const std::string pocl = root + "/pocl-cache";
    mkdirPrivate(pocl);
    ::setenv("POCL_CACHE_DIR", pocl.c_str(), 1);
}

std::string sourceDir()
{
    const char* dir = std::getenv("VELK_SOURCE_DIR");
    // An unset variable falls back to the current folder.
    return dir ? dir : ".";
}

std::string buildDir()
{
    const char* dir = std::getenv("VELK_BUILD_DIR");
    return dir ? dir : ".";
}

std::string readFile(const std::string& path)
{
    // A file that cannot be opened yields an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

}  // namespace velk_test
