/*
 * Builds the engine's list of OpenCL devices and opens the chosen one. getOpenCLDeviceList walks
 * each platform not masked by platformSkip, reads each device's name, vendor, memory and work
 * sizes into a DEVICES record, rates it, drops GPUs that deviceQualifies rejects and stable-sorts
 * the rest by rating. initialize fills that list once, then makes a context and command queue on
 * the entry at deviceIndex. Errors collect in errorText through NNreportError, which the model
 * also reaches through the callback given in the constructor.
 */
#include "NNInference/NNInference.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "NNInference/diagnostic_log.h"
#include "NNInference/error_reporting.h"

namespace {

// Upper bounds on what is read: at most 5 platforms into the member array platforms and 5 device
// ids per platform; further ones are not seen.
constexpr cl_uint kMaxPlatforms = 5;
constexpr cl_uint kMaxDevicesPerPlatform = 5;

// The runtime sets its devices up on the first query of a process, and two
// threads doing that at once (two engines created together) crash it or find
// no device: the listing runs one thread at a time.
std::mutex deviceListMutex;

// A string property by the two-step size-then-value query, without the
// terminating NUL the size includes; empty when the query fails.
template <class Query>
std::string queryText(Query query)
{
    // A name "abc" reports size 4 with its NUL; the 4-byte string is cut back to strlen, 3. A zero
    // size counts as failure.
    size_t size = 0;
    if (query(0, nullptr, &size) != CL_SUCCESS || size == 0)
        return "";
    std::string text(size, '\0');
    if (query(size, text.data(), nullptr) != CL_SUCCESS)
        return "";
    text.resize(std::strlen(text.c_str()));
    return text;
}

void copyBounded(char* target, size_t capacity, const std::string& text)
{
    // At most capacity - 1 bytes including the NUL, as the records have always kept.
    const size_t kept = std::min(text.size(), capacity - 2);
    // For a 200-byte field at most 198 characters are copied and the NUL goes at index kept, so
    // longer names are cut.
    std::memcpy(target, text.data(), kept);
    target[kept] = '\0';
}

}  // namespace

// The name test comes after the type, so a "Microsoft Basic Render" GPU ends at 0 and such a CPU
// at -999; a device of any other type starts at 0.
int rateDevice(cl_device_type type, const std::string& deviceName)
{
    int rating = 0;
    if (type == CL_DEVICE_TYPE_CPU) {
        rating += 1;
    } else if (type == CL_DEVICE_TYPE_GPU) {
        rating += 1000;
        if (deviceName.find("Intel") != std::string::npos)
            rating /= 2;
    } else if (type == CL_DEVICE_TYPE_ACCELERATOR) {
        rating += 100;
    }
    if (deviceName.find("Microsoft Basic Render") != std::string::npos)
        rating -= 1000;
    return rating;
}

// Only GPUs are filtered: a GPU of exactly 1400 MB is rejected, one of 1401 MB kept, and CPUs and
// accelerators pass at any size.
bool deviceQualifies(cl_device_type type, int memoryMB) { return !(type == CL_DEVICE_TYPE_GPU && memoryMB <= 1400); }

bool sortByRating(const DEVICES& a, const DEVICES& b) { return a.rating > b.rating; }

// The model reports its messages through this callback, so they are appended to this engine's
// errorText.
NNInference::NNInference() : model([this](std::string message) { NNreportError(std::move(message)); }) {}

NNInference::~NNInference()
{
    // The model is unloaded while the queue and context it was built on still exist; flush then
    // finish waits for queued commands before the queue is released.
    model.unload();
    if (queue) {
        clFlush(queue);
        clFinish(queue);
        clReleaseCommandQueue(queue);
        queue = nullptr;
    }
    if (context) {
        clReleaseContext(context);
        context = nullptr;
    }
    initialized = false;
    model.allocated = false;
}

void NNInference::log(const std::string& line) const
{
    if (logging)
        addLineToTempLog("ailayers.log", line);
}

void NNInference::NNreportError(std::string message)
{
    // Empty messages are dropped, so a possibly empty text such as the cache problem can be passed
    // unconditionally.
    if (message.empty())
        return;
    if (!errorText.empty())
        errorText += "\n";
    errorText += message;
}

bool NNInference::getOpenCLDeviceList(std::vector<DEVICES>& list, int platformSkip)
{
    std::lock_guard<std::mutex> lock(deviceListMutex);
    list.clear();
    deviceInfo = "";
    // Before the runtime starts: its kernel cache folder, and why there is none.
    const std::string cacheProblem = openclcache::prepare();
    cl_uint platformCount = 0;
    // A failed query is treated as no platform, which reports the driver message and returns
    // false.
    if (clGetPlatformIDs(kMaxPlatforms, platforms, &platformCount) != CL_SUCCESS)
        platformCount = 0;
    log("Found platforms: " + std::to_string(platformCount));
    if (platformCount == 0) {
        NNreportError("No OpenCL platforms found.\nPlease install OpenCL drivers for your hardware");
        return false;
    }
    platformCount = std::min(platformCount, kMaxPlatforms);
    cl_uint skipped = 0;
    bool poclWithoutDevices = false;  // PoCL's platform offered no device
    for (cl_uint p = 0; p < platformCount; ++p) {
        // Bit p skips platform p: platformSkip 5 (binary 101) skips platforms 0 and 2. The p < 31
        // test keeps the shift inside an int.
        if (p < 31 && (platformSkip >> p) & 1) {
            ++skipped;
            continue;
        }
        cl_device_id ids[kMaxDevicesPerPlatform] = {};
        cl_uint deviceCount = 0;
        if (clGetDeviceIDs(platforms[p], CL_DEVICE_TYPE_ALL, kMaxDevicesPerPlatform, ids, &deviceCount) != CL_SUCCESS)
            deviceCount = 0;
        log("Found devices: " + std::to_string(deviceCount));
        deviceCount = std::min(deviceCount, kMaxDevicesPerPlatform);
        const std::string platformName = queryText([&](size_t size, char* value, size_t* needed) {
            return clGetPlatformInfo(platforms[p], CL_PLATFORM_NAME, size, value, needed);
        });
        // Remembered so the empty-list report can point at POCL_DEVICES.
        if (deviceCount == 0 && platformName == "Portable Computing Language")
            poclWithoutDevices = true;
        for (cl_uint d = 0; d < deviceCount; ++d) {
            const auto deviceText = [&](cl_device_info what) {
                return queryText([&](size_t size, char* value, size_t* needed) {
                    return clGetDeviceInfo(ids[d], what, size, value, needed);
                });
            };
            cl_device_type type = 0;
            // The return codes of these single-value queries are not checked; the zero initial
            // values stand when one fails.
            clGetDeviceInfo(ids[d], CL_DEVICE_TYPE, sizeof(type), &type, nullptr);
            const std::string deviceName = deviceText(CL_DEVICE_NAME);
            const std::string vendor = deviceText(CL_DEVICE_VENDOR);
            DEVICES record;
            copyBounded(record.platformName, sizeof(record.platformName), platformName);
            copyBounded(record.deviceName, sizeof(record.deviceName), deviceName);
            copyBounded(record.displayName, sizeof(record.displayName), vendor + " - " + deviceName);
            record.deviceId = ids[d];
            cl_ulong memory = 0;
            clGetDeviceInfo(ids[d], CL_DEVICE_GLOBAL_MEM_SIZE, sizeof(memory), &memory, nullptr);
            // Bytes to MB by a 20-bit shift: 4294967296 bytes give 4096.
            record.memoryMB = int(memory >> 20);
            clGetDeviceInfo(ids[d], CL_DEVICE_MAX_WORK_GROUP_SIZE, sizeof(record.maxWorkGroupSize),
                            &record.maxWorkGroupSize, nullptr);
            size_t itemSizes[16] = {};
            // A 16-entry buffer leaves room for devices reporting more dimensions; only the first
            // three sizes are kept.
            if (clGetDeviceInfo(ids[d], CL_DEVICE_MAX_WORK_ITEM_SIZES, sizeof(itemSizes), itemSizes, nullptr) ==
                CL_SUCCESS)
                std::copy(itemSizes, itemSizes + 3, record.maxWorkItemSizes);
            record.rating = rateDevice(type, record.deviceName);
            log("Found device: " + std::string(record.deviceName) + " Rating:" + std::to_string(record.rating) +
                "  Memory:" + std::to_string(record.memoryMB));
            if (deviceQualifies(type, record.memoryMB))
                list.push_back(record);
            else
                log("GPU memory is less than 1.5GB, skipped.");
        }
    }
    // A runtime whose kernel cache folder is missing offers no device, or,
    // when that folder is the one chosen (POCL_CACHE_DIR; without a folder of
    // ours it keeps its own), a device that builds no program.
    const char* chosenCache = std::getenv("POCL_CACHE_DIR");
    // Devices found are dropped too when the cache folder could not be prepared and POCL_CACHE_DIR
    // is set. This branch returns true with an empty list: initialize then fails its index check
    // and adds its own message after these.
    if (list.empty() || (!cacheProblem.empty() && chosenCache && *chosenCache)) {
        // The cause first.
        list.clear();
        NNreportError(cacheProblem);
        // A stored choice that passes over the platforms is told as the
        // cause, not left to read as missing drivers.
        if (skipped > 0)
            NNreportError("The setting OpenCLPlatformSkip (" + std::to_string(platformSkip) + ") passes over " +
                          std::to_string(skipped) + " of the " + std::to_string(platformCount) +
                          " OpenCL platforms found.");
        // PoCL offers only the devices its variable names: one that names
        // none of its kinds ("POCL_DEVICES=gpu") is the cause, not the drivers.
        const char* poclDevices = std::getenv("POCL_DEVICES");
        if (poclWithoutDevices && poclDevices && *poclDevices)
            NNreportError(std::string("The environment variable POCL_DEVICES (") + poclDevices +
                          ") leaves the OpenCL runtime PoCL no device.");
        NNreportError("No suitable devices found.");
        return true;
    }
    // Stable: the stored device index must name the same device at the next start.
    std::stable_sort(list.begin(), list.end(), sortByRating);
    for (size_t i = 0; i < list.size(); ++i)
        log("Device " + std::to_string(i) + ": " + list[i].deviceName + " Rating:" + std::to_string(list[i].rating) +
            "  Memory:" + std::to_string(list[i].memoryMB));
    return true;
}

bool NNInference::initialize(int deviceIndex, bool logging, std::string name, int platformSkip)
{
    this->logging = logging;
    this->name = name;
    if (logging) {
        globalLogging = true;
        log("***************Initializing NNInference ******************");
    }
    // The list is built only on the first call; later calls reuse devices, so a changed
    // platformSkip has no effect then.
    if (devices.empty() && !getOpenCLDeviceList(devices, platformSkip))
        return false;
    // An empty list from getOpenCLDeviceList ends here as well, since any index is then out of
    // range.
    if (deviceIndex < 0 || size_t(deviceIndex) >= devices.size()) {
        NNreportError("All devices failed for " + name + ": " + std::to_string(deviceIndex) +
                      "\nPlease install or update OpenCL drivers for your hardware\n");
        return false;
    }
    log("Using device " + std::to_string(deviceIndex));
    const DEVICES& entry = devices[size_t(deviceIndex)];
    device = entry.deviceId;
    deviceInfo = entry.displayName;
    // oclErrorPrefix takes the display name before deviceInfo gains its memory and work-size
    // lines.
    oclErrorPrefix = name + " " + deviceInfo;
    deviceInfo += "\nMemory size: " + std::to_string(entry.memoryMB) + " MB" +
                  "\nMax work group size: " + std::to_string(entry.maxWorkGroupSize) +
                  "\nMax work item size: " + std::to_string(entry.maxWorkItemSizes[0]) + "/" +
                  std::to_string(entry.maxWorkItemSizes[1]) + "/" + std::to_string(entry.maxWorkItemSizes[2]) +
                  "\nNumber of devices: " + std::to_string(devices.size());
    displayName = entry.displayName;

    cl_int status = CL_SUCCESS;
    context = clCreateContext(nullptr, 1, &device, nullptr, nullptr, &status);
    __oclCheckErrorEX(status, CL_SUCCESS, nullptr, "NNInference/NNInference/NNInference", 161, "");
    log("Created Context: " + std::to_string(status));
    // Without a context no queue is made and initialized stays false.
    if (status != CL_SUCCESS) {
        initialized = false;
        return false;
    }
    queue = clCreateCommandQueue(context, device, 0, &status);
    __oclCheckErrorEX(status, CL_SUCCESS, nullptr, "NNInference/NNInference/NNInference", 174, "");
    log("Created queue: " + std::to_string(status));
    initialized = status == CL_SUCCESS;
    return initialized;
}

std::string NNInference::getNNEngineInformation(int* deviceCount)
{
    if (deviceCount)
        *deviceCount = int(devices.size());
    uint64_t bytes = 0;
    // Only images owning their buffer are counted, so a shared buffer counts once, at its owner's
    // size; 8 owners of 512 x 512 x 16 floats give 8 x 16 MB = 128 MB.
    for (const NNImage* image : model.images) {
        if (image && image->ownsBuffer && image->deviceBuffer)
            bytes += uint64_t(image->elementCount()) * 4;
    }
    return deviceInfo + "\nMemory needed: " + std::to_string(bytes >> 20) + " Mb";
}
