// The compiled-program cache on the real runtime: files are written once per
// device and text, found again, and every damaged or planted file is refused
// before the runtime sees it, then rebuilt and rewritten.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

#include "NNInference/NNModel.h"
#include "NNInference/kernel_program.h"
#include "NNInference/kernel_texts.h"
#include "NNInference/program_cache.h"
#include "platform/folders.h"
#include "tests/NNInference/cl_fixture.h"
#include "tests/support/temp_home.h"

namespace fs = std::filesystem;

namespace {

// The program of one global max pooling layer planned for `channels` channels.
std::string programText(int channels)
{
    kernel_program::MacroValues v;
    v.inputChannels[0] = channels;
    v.outputChannels = channels;
    v.inputWidth = 7;
    v.inputHeight = 5;
    std::string text = kernel_global_max_pooling;
    replaceAll(text, "KERNEL_NAME", "kernel1");
    return kernel_activations + kernel_program::specialise(text, v, false);
}

std::vector<fs::path> cacheFiles(const std::string& folder)
{
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder))
        files.push_back(entry.path());
    return files;
}

// While set, a built program claims to have no devices.
bool programsWithoutDevices = false;

}  // namespace

extern "C" cl_int __real_clGetProgramInfo(cl_program, cl_program_info, size_t, void*, size_t*);
extern "C" cl_int __wrap_clGetProgramInfo(cl_program program, cl_program_info what, size_t size, void* value,
                                          size_t* returned)
{
    if (programsWithoutDevices && what == CL_PROGRAM_NUM_DEVICES && value && size >= sizeof(cl_uint)) {
        *static_cast<cl_uint*>(value) = 0;
        if (returned)
            *returned = sizeof(cl_uint);
        return CL_SUCCESS;
    }
    return __real_clGetProgramInfo(program, what, size, value, returned);
}

namespace {

struct Obtained {
    bool ok;
    int sourceBuilds;
};

// Obtains the program for `text` through the cache in `folder` and the
// bundle's programs in `bundle`.
Obtained obtain(const std::string& text, const std::string& folder, const std::string& bundle = "")
{
    const TestDevice& d = testDevice();
    const int before = kernel_program::sourceBuildCount();
    std::string errors;
    kernel_program::Reports reports;
    reports.error = [&](const std::string& e) { errors += e; };
    cl_program program = kernel_program::obtainProgram(d.context, d.device, text, true, folder, bundle, reports);
    cl_int status = CL_INVALID_KERNEL;
    if (program) {
        cl_kernel kernel = clCreateKernel(program, "kernel1", &status);
        if (kernel)
            clReleaseKernel(kernel);
        clReleaseProgram(program);
    }
    EXPECT_EQ(errors, "");
    return {program != nullptr && status == CL_SUCCESS, kernel_program::sourceBuildCount() - before};
}

class ProgramCache : public testing::Test {
protected:
    void SetUp() override
    {
        folder = velk_test::makeTempDir("clcache");
        ::chmod(folder.c_str(), 0700);
        text = programText(7);
        path = folder + "/" + program_cache::cacheFileName(program_cache::deviceName(testDevice().device), text);
    }
    std::string folder, text, path;
};

}  // namespace

TEST(ProgramCacheNames, DeviceNameAndHash)
{
    EXPECT_EQ(program_cache::fileSafeDeviceName("pthread-AMD EPYC (tm) 9"), "pthread_AMD_EPYC__tm__9");
    EXPECT_EQ(program_cache::fileSafeDeviceName("Gr\xc3\xa4phics"), "Gr__phics");
    EXPECT_EQ(program_cache::cacheFileName("a b", "text"), program_cache::cacheFileName("a-b", "text"));
    // The file's own checksum is fixed across builds and runs: FNV-1a of "a".
    EXPECT_EQ(program_cache::hash64("a"), 0xaf63dc4c8601ec8cULL);
    // The name's hash is libc++'s std::hash of the text, taken from a program
    // built against libc++, over each of its length ranges (0 to 16, 17 to 32,
    // 33 to 64, longer).
    const std::pair<std::string, uint64_t> names[] = {
        {"", 11160318154034397263ULL},
        {"a", 2603192927274642682ULL},
        {"hello world!!", 10817829093093642853ULL},
        {"0123456789abcdefghij", 8330036288721083378ULL},
        {"0123456789abcdefghij0123456789abcdefghij", 6159174834040666640ULL},
        {"The quick brown fox jumps over the lazy dog; the quick brown fox jumps over the lazy dog again.",
         16722556248343494105ULL},
    };
    for (const auto& [text, hash] : names) {
        EXPECT_EQ(program_cache::fileNameHash(text), hash) << text;
        EXPECT_EQ(program_cache::cacheFileName("dev", text), "ailayers_dev_" + std::to_string(hash) + ".tmp");
    }
}

TEST_F(ProgramCache, FirstBuildWritesSecondLoads)
{
    const Obtained first = obtain(text, folder);
    EXPECT_TRUE(first.ok);
    EXPECT_EQ(first.sourceBuilds, 1);
    ASSERT_EQ(cacheFiles(folder), std::vector<fs::path>{path});
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    const Obtained second = obtain(text, folder);
    EXPECT_TRUE(second.ok);
    EXPECT_EQ(second.sourceBuilds, 0);

    // Another size plan is another text and another file; each finds its own.
    EXPECT_EQ(obtain(programText(9), folder).sourceBuilds, 1);
    EXPECT_EQ(cacheFiles(folder).size(), 2u);
    EXPECT_EQ(obtain(programText(9), folder).sourceBuilds, 0);
    EXPECT_EQ(obtain(text, folder).sourceBuilds, 0);
}

// A build that leaves no device binary fails, with the cache on or off, and
// writes no file; the same text builds again once the runtime answers.
TEST_F(ProgramCache, ABuildWithoutADeviceBinaryFails)
{
    const TestDevice& d = testDevice();
    for (const std::string& cache : {folder, std::string()}) {
        std::string errors;
        kernel_program::Reports reports;
        reports.error = [&](const std::string& e) { errors += e; };
        programsWithoutDevices = true;
        cl_program program = kernel_program::obtainProgram(d.context, d.device, text, true, cache, "", reports);
        programsWithoutDevices = false;
        EXPECT_EQ(program, nullptr) << cache;
        if (program)
            clReleaseProgram(program);
        EXPECT_EQ(errors, "No valid binary was found") << cache;
        EXPECT_TRUE(cacheFiles(folder).empty()) << cache;
    }
    EXPECT_TRUE(obtain(text, folder).ok);
    EXPECT_EQ(cacheFiles(folder).size(), 1u);
}

TEST_F(ProgramCache, DamagedAndPlantedFilesAreRebuilt)
{
    ASSERT_EQ(obtain(text, folder).sourceBuilds, 1);
    const std::string good = velk_test::readFile(path);
    ASSERT_GT(good.size(), 100u);
    const std::string elsewhere = velk_test::makeTempDir("target") + "/good.bin";
    velk_test::writeFile(elsewhere, good);

    auto flipped = [&](size_t at) {
        std::string bytes = good;
        bytes[at] ^= 0x10;
        return bytes;
    };
    program_cache::CacheKey foreignKey = program_cache::keyFor(testDevice().device, text, "-cl-fast-relaxed-math");
    const std::vector<unsigned char> payload(good.end() - 64, good.end());
    struct Case {
        const char* name;
        std::function<void()> plant;
    } cases[] = {
        {"empty", [&] { velk_test::writeFile(path, ""); }},
        {"truncated", [&] { velk_test::writeFile(path, good.substr(0, good.size() / 2)); }},
        {"one byte short", [&] { velk_test::writeFile(path, good.substr(0, good.size() - 1)); }},
        {"bit flipped in the payload", [&] { velk_test::writeFile(path, flipped(good.size() - 7)); }},
        {"bit flipped in the header", [&] { velk_test::writeFile(path, flipped(9)); }},
        {"bit flipped in the key", [&] { velk_test::writeFile(path, flipped(40)); }},
        {"raw binary without header", [&] { velk_test::writeFile(path, good.substr(good.size() / 2)); }},
        {"foreign key", [&] { velk_test::writeFile(path, program_cache::encode(foreignKey, payload)); }},
        {"symbolic link to a sound file", [&] { fs::create_symlink(elsewhere, path); }},
        {"directory", [&] { fs::create_directory(path); }},
    };
    for (const Case& c : cases) {
        fs::remove(path);
        c.plant();
        const Obtained rebuilt = obtain(text, folder);
        EXPECT_TRUE(rebuilt.ok) << c.name;
        if (std::string(c.name) == "directory") {
            // Not removable as a file: built from the text, and still no cache.
            EXPECT_EQ(rebuilt.sourceBuilds, 1) << c.name;
            fs::remove(path);
            continue;
        }
        EXPECT_EQ(rebuilt.sourceBuilds, 1) << c.name;
        EXPECT_FALSE(fs::is_symlink(path)) << c.name;
        EXPECT_EQ(velk_test::readFile(path), good) << c.name;  // rewritten whole
        EXPECT_EQ(obtain(text, folder).sourceBuilds, 0) << c.name;
    }
    EXPECT_EQ(velk_test::readFile(elsewhere), good);  // a link's target is never touched
}

// The bundle's programs spare a first run its build on the device they were
// made for; one that fails its checks is passed over and left where it is.
TEST_F(ProgramCache, BundleProgramsServeAFirstRunAndAreOnlyPassedOver)
{
    const std::string built = velk_test::makeTempDir("built");
    ::chmod(built.c_str(), 0700);
    ASSERT_EQ(obtain(text, built).sourceBuilds, 1);
    const std::string name = fs::path(path).filename().string();
    const std::string good = velk_test::readFile(built + "/" + name);
    const std::string bundle = velk_test::makeTempDir("bundle");
    const std::string shipped = bundle + "/" + name;

    struct Case {
        const char* name;
        std::string bytes;
        mode_t mode;
        int sourceBuilds;
    };
    std::string flipped = good;
    flipped[good.size() - 7] ^= 0x10;
    const Case cases[] = {
        {"as the bundle's build wrote it", good, 0644, 0},
        {"damaged", flipped, 0644, 1},
        {"writable by others", good, 0666, 1},
        {"writable by the group", good, 0664, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        fs::create_directory(folder);
        ::chmod(folder.c_str(), 0700);
        velk_test::writeFile(shipped, c.bytes);
        ASSERT_EQ(::chmod(shipped.c_str(), c.mode), 0);
        const Obtained first = obtain(text, folder, bundle);
        EXPECT_TRUE(first.ok);
        EXPECT_EQ(first.sourceBuilds, c.sourceBuilds);
        EXPECT_EQ(velk_test::readFile(shipped), c.bytes);
        // Only a build from the text writes the user's cache.
        EXPECT_EQ(cacheFiles(folder).size(), size_t(c.sourceBuilds));
    }
}

// A cache folder that others may write to is not used: the model builds from
// the text and writes no cache file. The folder is one of its own: the
// process's cache folder holds what tests before it built in one process.
TEST(ProgramCacheFolder, OpenFolderIsNotUsed)
{
    const std::string cacheHome = velk_test::makeTempDir("cache-home");
    const std::string savedCacheHome = std::getenv("XDG_CACHE_HOME") ? std::getenv("XDG_CACHE_HOME") : "";
    ::setenv("XDG_CACHE_HOME", cacheHome.c_str(), 1);
    struct Restore {
        std::string value;
        ~Restore() { ::setenv("XDG_CACHE_HOME", value.c_str(), 1); }
    } restore{savedCacheHome};
    const std::string folder = folders::kernelCacheFolder();
    ASSERT_FALSE(folder.empty());
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    const TestDevice& d = testDevice();
    std::string errors;
    NNModel model([&](std::string e) { errors += e; });
    const int before = kernel_program::sourceBuildCount();
    EXPECT_TRUE(model.createProgram(programText(11), d.context, d.device)) << errors;
    EXPECT_TRUE(model.createProgram(programText(11), d.context, d.device)) << errors;
    EXPECT_EQ(kernel_program::sourceBuildCount() - before, 2);
    EXPECT_TRUE(cacheFiles(folder).empty());
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);

    // Back to private: the model's second plan of the same text finds its file.
    EXPECT_TRUE(model.createProgram(programText(11), d.context, d.device));
    EXPECT_EQ(cacheFiles(folder).size(), 1u);
    const int cached = kernel_program::sourceBuildCount();
    EXPECT_TRUE(model.createProgram(programText(11), d.context, d.device));
    EXPECT_EQ(kernel_program::sourceBuildCount(), cached);
    EXPECT_TRUE(model.loadPrecompiledKernelFromFile(cacheFiles(folder)[0].string(), d.context, d.device));
    EXPECT_EQ(errors, "");
}
