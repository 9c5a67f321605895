// bundle_programs: builds the networks' OpenCL programs into the plug-in
// bundle for the device of the machine the bundle is made on, so that a first
// run there loads them instead of compiling them (several seconds of a first
// run). It drives the bundle as a host does, in a home of its own: one
// retouching run of a small made-up photo at the automatic portrait scale
// builds both networks' programs at the sizes the product plans them, and the
// programs that run left in its compiled-program cache become the bundle's
//   <bundle>/Contents/Resources/programs/
// Another device finds no program of its own there and builds as before.
//
//   bundle_programs <bundle>/Contents/Linux/MorvalindeVelk.so
//
// No OpenCL device here is not an error: the bundle is then made without
// programs, and says so.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "host/velk_plugin.h"
#include "NNInference/program_cache.h"

namespace fs = std::filesystem;

namespace {

struct Plugin {
    void* (*createInstance)() = nullptr;
    void (*clearInstance)(void*) = nullptr;
    int (*processImageFromMemory)(void*, float*, int, int, VelkProgressCallback) = nullptr;
    void (*getTextError)(void*, char*, int) = nullptr;
};

template <typename F>
bool bind(void* handle, const char* name, F& function)
{
    function = reinterpret_cast<F>(::dlsym(handle, name));
    return function != nullptr;
}

// A temporary home: configuration, caches and the runtime folder of the run.
std::string makeHome()
{
    std::string pattern = (fs::temp_directory_path() / "velk-programs-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        return {};
    const std::string home = pattern;
    for (const char* sub : {"config", "cache", "runtime"})
        fs::create_directory(home + "/" + sub);
    ::chmod((home + "/runtime").c_str(), 0700);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home + "/runtime").c_str(), 1);
    // The runtime's own kernel cache goes where the product puts it, in this home.
    ::unsetenv("POCL_CACHE_DIR");
    return home;
}

// A 96 x 96 skin-coloured photo with a little texture, opaque.
std::vector<float> madeUpPhoto(int side)
{
    std::vector<float> rgba(size_t(side) * size_t(side) * 4);
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            float* p = &rgba[(size_t(y) * side + x) * 4];
            const float grain = float((x * 7 + y * 13) % 11) / 400.0f;
            p[0] = 0.85f + grain;
            p[1] = 0.65f + grain;
            p[2] = 0.55f + grain;
            p[3] = 1.0f;
        }
    }
    return rgba;
}

// Runs the bundle once; false (with the reason printed) when it cannot run.
bool runOnce(const std::string& bundle)
{
    void* handle = ::dlopen(bundle.c_str(), RTLD_NOW | RTLD_LOCAL);
    Plugin plugin;
    if (!handle || !bind(handle, "createInstance", plugin.createInstance) ||
        !bind(handle, "clearInstance", plugin.clearInstance) ||
        !bind(handle, "processImageFromMemory", plugin.processImageFromMemory) ||
        !bind(handle, "getTextError", plugin.getTextError)) {
        std::fprintf(stderr, "bundle_programs: cannot load %s: %s\n", bundle.c_str(),
                     handle ? "a function is missing" : ::dlerror());
        return false;
    }
    void* instance = plugin.createInstance();
    if (!instance) {
        std::fprintf(stderr, "bundle_programs: the engine did not start\n");
        return false;
    }
    constexpr int kSide = 96;
    std::vector<float> photo = madeUpPhoto(kSide);
    const int result = plugin.processImageFromMemory(instance, photo.data(), kSide, kSide, nullptr);
    if (result != VELK_OK) {
        char text[512] = {};
        plugin.getTextError(instance, text, sizeof text);
        std::fprintf(stderr, "bundle_programs: the run failed (%d): %s\n", result, text);
    }
    plugin.clearInstance(instance);
    return result == VELK_OK;
}

// Copies the cache files the run left into the bundle's (emptied) folder.
int keepPrograms(const std::string& cache, const fs::path& target)
{
    std::error_code error;
    fs::create_directories(target, error);
    int kept = 0;
    for (const auto& entry : fs::directory_iterator(cache, error)) {
        const std::string name = entry.path().filename().string();
        if (!entry.is_regular_file() || name.rfind("ailayers_", 0) != 0 || entry.path().extension() != ".tmp")
            continue;
        const fs::path to = target / name;
        if (!fs::copy_file(entry.path(), to, fs::copy_options::overwrite_existing, error))
            continue;
        fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read, error);
        ++kept;
    }
    return kept;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <bundle>/Contents/Linux/MorvalindeVelk.so\n", argv[0]);
        return 1;
    }
    std::error_code error;
    const fs::path bundle = fs::canonical(argv[1], error);
    if (error) {
        std::fprintf(stderr, "bundle_programs: no bundle at %s\n", argv[1]);
        return 1;
    }
    const fs::path target = bundle.parent_path().parent_path() / "Resources" / program_cache::kBundleFolderName;
    // A run must not find the programs of an earlier bundle.
    fs::remove_all(target, error);

    const std::string home = makeHome();
    if (home.empty()) {
        std::perror("bundle_programs: temporary home");
        return 1;
    }
    int kept = 0;
    if (runOnce(bundle.string()))
        kept = keepPrograms(home + "/cache/Morvalinde/clcache", target);
    fs::remove_all(home, error);
    if (kept == 0)
        std::printf("bundle_programs: no programs built into the bundle; its first run builds them\n");
    else
        std::printf("bundle_programs: %d programs built into %s\n", kept, target.c_str());
    return 0;
}
