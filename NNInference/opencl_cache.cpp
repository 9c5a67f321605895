#include "NNInference/opencl_cache.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/folders.h"

namespace openclcache {

namespace {

constexpr const char* kMarkerPrefix = "first-use-";
constexpr const char* kMarkerSuffix = ".marker";

bool isMarkerName(const std::string& name)
{
    const size_t prefix = std::strlen(kMarkerPrefix), suffix = std::strlen(kMarkerSuffix);
    return name.size() > prefix + suffix && name.compare(0, prefix, kMarkerPrefix) == 0 &&
           name.compare(name.size() - suffix, suffix, kMarkerSuffix) == 0;
}

std::vector<std::string> entriesOf(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

// A marker whose process is alive holds a lock on it; a dead one's lock went
// with the process. A process that ends its first use removes its marker
// before it lets go of the lock, so a marker found unlocked but removed
// meanwhile is a clean end, not a crash: taken for one, it emptied the
// caches under a process that was still running.
bool markerIsStale(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    struct stat st {};
    const bool stale = ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &st) == 0 && st.st_nlink > 0;
    ::close(fd);
    return stale;
}

// The runtime folder locked (flock on the folder itself) while a recovery
// reads its markers and empties it, and while a process lays its marker:
// each marker then lies there before a recovery looks, or comes after it.
class FolderLock {
public:
    explicit FolderLock(const std::string& folder)
        : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW))
    {
        while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~FolderLock()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int fd_;
};

std::mutex markerMutex;
int markerUsers = 0;
int markerFd = -1;
std::string markerFolder;  // empty: no marker (the user chose the folder)
std::string markerPath;

void removeQuietly(const std::filesystem::path& path)
{
    std::error_code ec;
    std::filesystem::remove_all(path, ec);  // links are removed, not followed
}

// Why no file can be made in `folder`, in words, or "" when one can. The
// runtime writes its compiled kernels there, and in a folder it cannot write
// it fails every program build, which tells nothing of the folder: a file is
// made and removed again to know (the mode alone misses a read-only mount,
// and the administrator, who passes every mode).
std::string whyNotWritable(const std::string& folder)
{
    std::string probe = folder + "/.write-probe-XXXXXX";
    const int fd = ::mkostemp(probe.data(), O_CLOEXEC);
    if (fd < 0)
        return std::strerror(errno);
    ::close(fd);
    ::unlink(probe.c_str());
    return "";
}

// Whether the runtime's kernel object `path` (a shared object it maps with
// dlopen) is damaged in a way its header shows: not an ELF shared object of
// this machine, or cut short before the end of its headers or of a segment
// it maps. The runtime stops the process on such a file: a bad header
// aborts it, a segment mapped past the end of the file crashes it on first
// touch. What the header cannot show (flipped bytes of code) is not seen.
bool kernelObjectIsDamaged(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return false;  // not ours to judge: the runtime meets the same refusal
    struct stat st {};
    Elf64_Ehdr header {};
    bool damaged = true;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        ::pread(fd, &header, sizeof(header), 0) == ssize_t(sizeof(header)) &&
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 && header.e_ident[EI_CLASS] == ELFCLASS64 &&
        header.e_ident[EI_DATA] == ELFDATA2LSB && header.e_type == ET_DYN &&
        header.e_phentsize == sizeof(Elf64_Phdr)) {
        const uint64_t size = uint64_t(st.st_size);
        const auto within = [size](uint64_t offset, uint64_t length) {
            return offset <= size && length <= size - offset;
        };
        const uint64_t tableBytes = uint64_t(header.e_phnum) * sizeof(Elf64_Phdr);
        damaged = !within(header.e_phoff, tableBytes) ||
                  !within(header.e_shoff, uint64_t(header.e_shnum) * header.e_shentsize);
        std::vector<Elf64_Phdr> segments(header.e_phnum);
        if (!damaged && tableBytes > 0 &&
            ::pread(fd, segments.data(), tableBytes, off_t(header.e_phoff)) != ssize_t(tableBytes))
            damaged = true;
        for (size_t i = 0; !damaged && i < segments.size(); ++i)
            damaged = segments[i].p_type == PT_LOAD && !within(segments[i].p_offset, segments[i].p_filesz);
    }
    ::close(fd);
    return damaged;
}

// Whether the runtime's program bitcode `path` is damaged in a way its
// block headers show: the runtime stops the process on bitcode it cannot
// read, where without the file it builds the program again. Bitcode is the
// magic "BC" 0xC0DE and then blocks, each opened by one 32-bit word (an
// abbreviation id of 2 bits, which is 1 for a block, then its id and width)
// and one giving its length in 32-bit words; the last one ends the file.
// Wrapped bitcode (another magic) is not judged.
bool bitcodeIsDamaged(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st {};
    unsigned char word[8];
    bool damaged = true;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::pread(fd, word, 4, 0) == 4) {
        const uint64_t size = uint64_t(st.st_size);
        if (std::memcmp(word, "BC\xc0\xde", 4) != 0) {
            damaged = std::memcmp(word, "\xde\xc0\x17\x0b", 4) != 0;
        } else {
            uint64_t at = 4;
            while (at + 8 <= size && ::pread(fd, word, 8, off_t(at)) == 8 && (word[0] & 3) == 1) {
                const uint64_t words = uint64_t(word[4]) | uint64_t(word[5]) << 8 | uint64_t(word[6]) << 16 |
                                       uint64_t(word[7]) << 24;
                at += 8 + 4 * words;
            }
            damaged = at != size;
        }
    }
    ::close(fd);
    return damaged;
}

// Whether this account may use an entry of another's that the runtime would
// use: write into and enter a folder, read a file.
bool usableEntry(const std::string& path, bool folder)
{
    return ::faccessat(AT_FDCWD, path.c_str(), folder ? (W_OK | X_OK) : R_OK, AT_EACCESS) == 0;
}

// Whether `relative` (a path below the runtime's cache folder) is one of
// the runtime's entries: a program folder's first part, two letters of the
// program's hash (written in the letters A to P), and what lies below it.
// A folder the user chose may hold entries of the user's own, or of other
// accounts (a private folder of the administrator's in /tmp), beside them:
// those are none of the runtime's, whatever their names.
bool hashLetters(const std::string& text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'P'; });
}

bool runtimeEntry(const std::filesystem::path& relative)
{
    const auto first = relative.begin();
    return first != relative.end() && first->string().size() == 2 && hashLetters(first->string());
}

// Whether `relative` lies in one of the runtime's program folders,
// "<two letters>/<the rest of the program's hash>/...".
bool inProgramFolder(const std::filesystem::path& relative)
{
    if (!runtimeEntry(relative))
        return false;
    auto part = ++relative.begin();
    return part != relative.end() && hashLetters(part->string()) && ++part != relative.end();
}

struct RuntimeFolderScan {
    std::string foreign;  // the first entry of another account's this one cannot use, or ""
};

// Looks through the runtime's kernel cache `folder` before the runtime
// starts. Kernel objects and program bitcode whose headers show them
// damaged are removed, so the runtime builds them again where it would have
// stopped the process on them.
// Entries left by another account (the administrator's `sudo -E` run with
// this user's folders) that this one may not write or read are named: the
// runtime fails every build whose files lie there, told only as a failed
// build, and this account cannot remove them. Files at the top are the
// runtime's temporary files, made anew under their own names, and are
// passed over: a kernel object there may be one another process's runtime
// is still linking (empty or cut short until it is renamed into its
// program's folder), and removing it failed that process's build. So is
// anything that is none of the runtime's (runtimeEntry).
RuntimeFolderScan scanRuntimeFolder(const std::string& folder)
{
    namespace fs = std::filesystem;
    RuntimeFolderScan scan;
    const uid_t self = ::geteuid();
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string path = it->path().string();
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0)
            continue;
        const bool isFolder = S_ISDIR(st.st_mode);
        if (!isFolder && !S_ISREG(st.st_mode))
            continue;
        const fs::path relative = it->path().lexically_relative(folder);
        if (!runtimeEntry(relative)) {
            if (isFolder)
                it.disable_recursion_pending();
            continue;  // the runtime's temporary files, or none of the runtime's
        }
        if (st.st_uid != self && !usableEntry(path, isFolder)) {
            if (scan.foreign.empty())
                scan.foreign = path;
            if (isFolder)
                it.disable_recursion_pending();
            continue;
        }
        if (isFolder || !inProgramFolder(relative))
            continue;
        const std::string extension = it->path().extension().string();
        if ((extension == ".so" && kernelObjectIsDamaged(path)) || (extension == ".bc" && bitcodeIsDamaged(path)))
            ::unlink(path.c_str());
    }
    return scan;
}

// Room the runtime needs to build and keep the kernels of a run: the
// networks' programs take about half a megabyte.
constexpr uint64_t kKernelRoomBytes = uint64_t(16) << 20;

bool hasRoomForKernels(const std::string& folder)
{
    struct statvfs fs {};
    if (::statvfs(folder.c_str(), &fs) != 0)
        return true;  // not known: taken as room
    return uint64_t(fs.f_bavail) * uint64_t(fs.f_frsize) >= kKernelRoomBytes;
}

// Why the product's runtime cache folder `folder` cannot be used, in words,
// or "" when it can: made as a private folder of this account, writable, and
// without entries of another account's that this one cannot use. Damaged
// kernel objects in it are removed on the way.
std::string whyNotUsable(const std::string& folder)
{
    errno = 0;
    if (!folders::ensurePrivateFolder(folder)) {
        const int error = errno;
        struct stat st {};
        if (::lstat(folder.c_str(), &st) == 0)
            return "The OpenCL kernel cache folder " + folder + " is not a private folder of this user";
        return "The OpenCL kernel cache folder " + folder + " cannot be created" +
               (error ? std::string(": ") + std::strerror(error) : std::string());
    }
    if (const std::string why = whyNotWritable(folder); !why.empty())
        return "The OpenCL kernel cache folder " + folder + " cannot be written: " + why;
    const RuntimeFolderScan scan = scanRuntimeFolder(folder);
    if (!scan.foreign.empty())
        return "The OpenCL kernel cache folder " + folder + " holds " + scan.foreign +
               " of another user, which this one may not use";
    return "";
}

}  // namespace

bool recoverAfterCrash(const std::string& runtimeFolder, const std::string& programFolder)
{
    const FolderLock lock(runtimeFolder);
    bool crashed = false;
    bool live = false;
    for (const std::string& name : entriesOf(runtimeFolder)) {
        if (!isMarkerName(name))
            continue;
        if (markerIsStale(runtimeFolder + "/" + name))
            crashed = true;
        else
            live = true;
    }
    // A live process may be building in the folder: emptying it under that
    // process fails its build. The crashed run's leftovers wait for a run
    // that finds the folder to itself.
    if (!crashed || live)
        return false;
    for (const std::string& name : entriesOf(runtimeFolder))
        removeQuietly(runtimeFolder + "/" + name);
    if (!programFolder.empty())
        for (const std::string& name : entriesOf(programFolder))
            removeQuietly(programFolder + "/" + name);
    return true;
}

std::string prepare()
{
    static std::once_flag once;
    static std::string problem;
    std::call_once(once, [] {
        // On a program's first use PoCL compiled every kernel twice: for any
        // work-group size when the program's binary is fetched for the
        // compiled-program cache, then again specialised for the size of its
        // first launch. The specialised copies ran these kernels no faster,
        // and without them the binary's copies serve every launch, so a cold
        // start compiles half as much. A choice of the user's own stands.
        ::setenv("POCL_WORK_GROUP_SPECIALIZATION", "0", 0);
        const char* chosen = std::getenv("POCL_CACHE_DIR");
        if (chosen && *chosen) {
            std::error_code made;
            std::filesystem::create_directories(chosen, made);
            // A path that cannot even be looked up (a loop of links, a folder
            // the user may not enter) is told as such, not thrown.
            std::error_code looked;
            if (!std::filesystem::is_directory(chosen, looked)) {
                const std::error_code& why = made ? made : looked;
                problem = std::string("The OpenCL kernel cache folder ") + chosen +
                          " (POCL_CACHE_DIR) cannot be created: " +
                          (why ? why.message() : std::string("it is not a folder"));
            } else if (const std::string why = whyNotWritable(chosen); !why.empty()) {
                problem = std::string("The OpenCL kernel cache folder ") + chosen +
                          " (POCL_CACHE_DIR) cannot be written: " + why;
            } else if (const RuntimeFolderScan scan = scanRuntimeFolder(chosen); !scan.foreign.empty()) {
                problem = std::string("The OpenCL kernel cache folder ") + chosen + " (POCL_CACHE_DIR) holds " +
                          scan.foreign + " of another user, which this one may not use";
            }
            return;
        }
        // Set but empty is no choice (a profile's "export POCL_CACHE_DIR="),
        // and the runtime, which takes it for one, stops the process on it.
        ::unsetenv("POCL_CACHE_DIR");
        // The product's folder, else one in the user's private temporary
        // folder: ours may have been made or filled by another account
        // (the administrator's `sudo -E` run with this user's home), which
        // this one can neither use nor empty, and the runtime's own beside
        // it would then be that account's too.
        // The runtime stops the process when a kernel it builds cannot be
        // written for want of room ("Generic WG function binary does not
        // exist"), so a folder on a full file system gives way to the next;
        // when none has room, the first usable one stays (its kernels may
        // all be there).
        std::string why;
        std::string folder;
        for (const std::string& candidate :
             {folders::runtimeKernelCacheFolder(), folders::fallbackRuntimeKernelCacheFolder()}) {
            if (candidate.empty())
                continue;
            const std::string reason = whyNotUsable(candidate);
            if (!reason.empty()) {
                if (why.empty())
                    why = reason;
                continue;
            }
            if (folder.empty())
                folder = candidate;
            if (hasRoomForKernels(candidate)) {
                folder = candidate;
                break;
            }
        }
        // No folder of ours: the runtime keeps its own.
        if (folder.empty()) {
            problem = why;
            return;
        }
        const std::string cache = folders::kernelCacheFolder();
        recoverAfterCrash(folder, cache);
        ::setenv("POCL_CACHE_DIR", folder.c_str(), 1);
        FirstUse::useFolder(folder);
    });
    return problem;
}

void FirstUse::useFolder(const std::string& folder)
{
    std::lock_guard<std::mutex> lock(markerMutex);
    markerFolder = folder;
}

FirstUse::FirstUse()
{
    std::lock_guard<std::mutex> lock(markerMutex);
    if (markerFolder.empty())
        return;
    counted = true;
    if (markerUsers++ > 0)
        return;
    // Locked under a name of its own first, so that no other process ever
    // sees the marker unlocked and takes it for a dead one's.
    const std::string name = std::string(kMarkerPrefix) + std::to_string(::getpid()) + kMarkerSuffix;
    const std::string aside = markerFolder + "/." + name;
    markerPath = markerFolder + "/" + name;
    const FolderLock folderLock(markerFolder);
    markerFd = ::open(aside.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (markerFd >= 0 && (::flock(markerFd, LOCK_EX) != 0 || ::rename(aside.c_str(), markerPath.c_str()) != 0)) {
        ::unlink(aside.c_str());
        ::close(markerFd);
        markerFd = -1;
    }
}

FirstUse::~FirstUse()
{
    std::lock_guard<std::mutex> lock(markerMutex);
    if (!counted || --markerUsers > 0)
        return;
    if (markerFd >= 0) {
        ::unlink(markerPath.c_str());
        ::close(markerFd);
        markerFd = -1;
    }
}

}  // namespace openclcache
