#include "platform/settings.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <plist/plist.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/folders.h"
#include "platform/plist_limits.h"

namespace {

// Serialises every store operation of this process (host thread, editor
// window, processing worker), so two writers cannot lose each other's
// entries. Taken once by each public function; the helpers below assume it.
std::mutex settingsMutex;

// The same for every process of this user: several hosts, or several runs of
// the command, may read and rewrite the file at once, and a rewrite from a
// copy read before another process's rewrite would drop that process's
// entries. An advisory lock on the settings folder, held for one store
// operation, orders them. Without a folder (it cannot be made) nothing can be
// written, so there is nothing to order.
// How long a store operation waits for another process's lock on the folder.
std::chrono::milliseconds lockTimeout{10000};
// False while an operation runs without the folder lock (it timed out): it
// then reads, but writes nothing, so that it cannot drop the lock holder's
// entries.
bool writesAllowed = true;
// True while this process holds the folder lock: every rewrite of this
// user's processes then waits, so no temporary file of theirs is in use.
bool lockHeld = false;

class FolderLock {
public:
    FolderLock()
    {
        writesAllowed = true;
        const std::string folder = folders::settingsFolder();
        fd = openFolder(folder);
        if (fd < 0 && errno == ENOENT && folders::ensureUserFolder(folder))
            fd = openFolder(folder);
        if (fd < 0)
            return;
        const auto deadline = std::chrono::steady_clock::now() + lockTimeout;
        while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EINTR && errno != EWOULDBLOCK) {
                release();
                return;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                // A process that holds the lock this long is stuck: say so,
                // and go on without storing anything.
                std::fprintf(stderr,
                             "Morvalinde settings: %s stayed locked by another process for %lld ms; "
                             "settings are read but not stored\n",
                             folder.c_str(), static_cast<long long>(lockTimeout.count()));
                writesAllowed = false;
                release();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        lockHeld = true;
    }
    ~FolderLock()
    {
        release();  // closing releases the lock
        writesAllowed = true;
        lockHeld = false;
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    static int openFolder(const std::string& folder)
    {
        return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    void release()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    int fd = -1;
};

// Larger files are not settings files; refusing them keeps sizes in 32 bits.
constexpr size_t kMaxFileSize = 16u << 20;

// A property-list node freed at scope end.
struct PlistHolder {
    plist_t node = nullptr;
    PlistHolder() = default;
    explicit PlistHolder(plist_t n) : node(n) {}
    PlistHolder(const PlistHolder&) = delete;
    PlistHolder& operator=(const PlistHolder&) = delete;
    ~PlistHolder()
    {
        if (node)
            plist_free(node);
    }
};

enum class FileState { Missing, Unreadable, Loaded };

FileState readWholeFile(const std::string& path, std::string& bytes)
{
    // Without blocking, and only a regular file: a FIFO or a device at the
    // path would otherwise hold the open, and the settings lock, for ever.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return errno == ENOENT ? FileState::Missing : FileState::Unreadable;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return FileState::Unreadable;
    }
    bytes.clear();
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || bytes.size() + size_t(n) > kMaxFileSize) {
            ::close(fd);
            return FileState::Unreadable;
        }
        if (n == 0)
            break;
        bytes.append(buffer, size_t(n));
    }
    ::close(fd);
    return FileState::Loaded;
}

// Loads a property-list file whose top level is a dictionary. Missing: the
// file does not exist. Unreadable: it exists but cannot be read or parsed as
// a dictionary, and must then be left alone.
FileState loadDictionary(const std::string& path, PlistHolder& dict, bool* binary = nullptr)
{
    std::string bytes;
    const FileState state = readWholeFile(path, bytes);
    if (state != FileState::Loaded)
        return state;
    // A list whose parse would never end or would overflow the stack is as
    // unreadable as a damaged one, and is left alone as one is.
    if (bytes.empty() || !plistlimits::withinParseLimits(bytes.data(), bytes.size()))
        return FileState::Unreadable;
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    PlistHolder parsed(root);
    if (!root || plist_get_node_type(root) != PLIST_DICT)
        return FileState::Unreadable;
    if (binary)
        *binary = plist_is_binary(bytes.data(), static_cast<uint32_t>(bytes.size())) != 0;
    dict.node = parsed.node;
    parsed.node = nullptr;
    return FileState::Loaded;
}

bool writeAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

// The name a rewrite of the file `name` writes under before it moves the
// content over the file, less mkostemp's six letters: hidden, and unlike any
// name a user would give a copy of the file, so that a stray one can be
// told and removed.
// (A long name is shortened so that the temporary one still fits.)
std::string temporaryPrefix(const std::string& name) { return "." + name.substr(0, 200) + ".rewrite."; }

// Removes the temporary files a rewrite of `path` killed midway left beside
// it (names temporaryPrefix + six letters or digits, plain files of this
// user). Only under the folder lock, when no rewrite is using one.
void removeStrayTemporaries(const std::string& folder, const std::string& prefix)
{
    if (!lockHeld)
        return;
    DIR* entries = ::opendir(folder.c_str());
    if (!entries)
        return;
    const int folderFd = ::dirfd(entries);
    while (const dirent* entry = ::readdir(entries)) {
        const char* name = entry->d_name;
        if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0)
            continue;
        const char* suffix = name + prefix.size();
        bool temporary = std::strlen(suffix) == 6;
        for (const char* c = suffix; temporary && *c; ++c)
            temporary = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9');
        struct stat st {};
        if (temporary && ::fstatat(folderFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == ::geteuid())
            ::unlinkat(folderFd, name, 0);
    }
    ::closedir(entries);
}

// The missing file a chain of links at `path` ends in (the links followed
// as open would follow them); `path` itself when it is no link.
std::string missingLinkTarget(std::string path)
{
    constexpr int kMaxLinks = 40;  // the kernel's own limit
    for (int link = 0; link < kMaxLinks; ++link) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return path;
        std::string target(PATH_MAX, '\0');
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n <= 0 || size_t(n) >= target.size())
            return path;
        target.resize(size_t(n));
        const size_t slash = path.rfind('/');
        path = target[0] == '/' || slash == std::string::npos ? target : path.substr(0, slash + 1) + target;
    }
    return path;
}

// Writes bytes beside path, flushes them to disk and moves them over path,
// so the file is always either the old or the new whole content. A link is
// followed, so that its target gets the content and the link stays, also
// when the target is not there yet (a link set up before the first store:
// the target is made, in a folder that must exist); a file the user may not
// write is left alone, as writing it in place would be.
bool writeFileAtomically(const std::string& linkOrPath, const char* data, size_t size)
{
    std::string path = linkOrPath;
    if (char* resolved = ::realpath(linkOrPath.c_str(), nullptr)) {
        path = resolved;
        std::free(resolved);
    } else if (errno == ENOENT) {
        path = missingLinkTarget(linkOrPath);
    }
    if (::access(path.c_str(), W_OK) != 0 && errno != ENOENT)
        return false;
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    const std::string prefix = temporaryPrefix(path.substr(slash + 1));
    removeStrayTemporaries(folder, prefix);
    std::string temp = folder + "/" + prefix + "XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool written = writeAll(fd, data, size) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

bool writeDictionary(const std::string& path, plist_t dict, bool binary)
{
    if (!writesAllowed)
        return false;
    // Only into a folder of this user that others cannot write: a file there,
    // or a link to one, was put there by this user. In another's folder (the
    // fallback home /tmp, say) a planted link would have this process rewrite
    // whatever property list it names.
    const size_t slash = path.rfind('/');
    if (!folders::ensureUserFolder(slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash)))
        return false;
    char* data = nullptr;
    uint32_t size = 0;
    if (binary)
        plist_to_bin(dict, &data, &size);
    else
        plist_to_xml(dict, &data, &size);
    const bool ok = data && size > 0 && writeFileAtomically(path, data, size);
    if (data && binary)
        plist_to_bin_free(data);
    else if (data)
        plist_to_xml_free(data);
    return ok;
}

// The text of a stored value: strings as they are, integers in decimal,
// booleans as "1"/"0" (the system's flag form). Other types count as absent.
bool valueText(plist_t node, std::string& text)
{
    switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
        uint64_t length = 0;
        const char* s = plist_get_string_ptr(node, &length);
        text.assign(s ? s : "", s ? size_t(length) : 0);
        return true;
    }
    case PLIST_UINT: {
        uint64_t v = 0;
        plist_get_uint_val(node, &v);
        // This libplist keeps negative integers as their 64-bit two's complement.
        text = v > uint64_t(INT64_MAX) ? std::to_string(static_cast<int64_t>(v)) : std::to_string(v);
        return true;
    }
    case PLIST_BOOLEAN: {
        uint8_t v = 0;
        plist_get_bool_val(node, &v);
        text = v ? "1" : "0";
        return true;
    }
    default:
        return false;
    }
}

// present: set when the file holds the key, also with a value of a type
// that has no text.
bool getFromPlist(const std::string& fullKey, std::string& value, bool& present)
{
    present = false;
    PlistHolder dict;
    if (loadDictionary(folders::settingsFile(), dict) != FileState::Loaded)
        return false;
    plist_t item = plist_dict_get_item(dict.node, fullKey.c_str());
    present = item != nullptr;
    std::string text;
    if (!item || !valueText(item, text))
        return false;
    value = text;
    return true;
}

// Stores value under fullKey; true when the file now holds it. A file that
// exists but cannot be read as a dictionary is never replaced.
bool updatePlist(const std::string& value, const std::string& fullKey)
{
    const std::string path = folders::settingsFile();
    PlistHolder dict;
    switch (loadDictionary(path, dict)) {
    case FileState::Unreadable:
        return false;
    case FileState::Missing:
        if (!folders::ensureUserFolder(folders::settingsFolder()))
            return false;
        dict.node = plist_new_dict();
        break;
    case FileState::Loaded:
        break;
    }
    plist_dict_set_item(dict.node, fullKey.c_str(), plist_new_string(value.c_str()));
    return writeDictionary(path, dict.node, false);
}

// The host's old defaults: the entry section+key (no separator), if any.
bool findOldSetting(const std::string& oldKey, std::string& value)
{
    PlistHolder dict;
    if (loadDictionary(folders::hostDefaultsFile(), dict) != FileState::Loaded)
        return false;
    plist_t item = plist_dict_get_item(dict.node, oldKey.c_str());
    return item && valueText(item, value);
}

void removeOldSetting(const std::string& oldKey)
{
    const std::string path = folders::hostDefaultsFile();
    PlistHolder dict;
    bool binary = false;
    if (loadDictionary(path, dict, &binary) != FileState::Loaded)
        return;
    if (!plist_dict_get_item(dict.node, oldKey.c_str()))
        return;
    plist_dict_remove_item(dict.node, oldKey.c_str());
    writeDictionary(path, dict.node, binary);
}

// The one-time migration step of a read: the old value, removed from the
// host's defaults only once the settings file holds the key (the value just
// stored, or one it already had), so a failed store never loses it.
std::string deleteOldSettings(const std::string& section, const std::string& key,
                              const std::string& fullKey, std::string& fileValue, bool& inFile,
                              bool& present)
{
    const std::string oldKey = section + key;
    std::string migrated;
    const bool hadOld = findOldSetting(oldKey, migrated);
    inFile = getFromPlist(fullKey, fileValue, present);
    if (!hadOld)
        return "";
    if (inFile || migrated.empty()) {  // nothing of the old entry would be lost
        removeOldSetting(oldKey);
        return "";
    }
    if (updatePlist(migrated, fullKey)) {
        removeOldSetting(oldKey);
        fileValue = migrated;
        inFile = true;
    }
    return migrated;
}

std::string readSetting(const std::string& section, const std::string& key,
                        const std::string& defaultValue)
{
    const std::string fullKey = section + "_" + key;
    std::string value;
    bool inFile = false;
    bool present = false;
    const std::string migrated = deleteOldSettings(section, key, fullKey, value, inFile, present);
    if (inFile)
        return value;
    if (!migrated.empty())
        return migrated;
    // A value of another type (a real, an array: the file edited by hand or
    // by another tool) reads as the default but stays: storing the default
    // over it would lose it.
    if (!present)
        updatePlist(defaultValue, fullKey);
    return defaultValue;
}

int readIntSetting(const std::string& section, const std::string& key, int defaultValue)
{
    const std::string text = readSetting(section, key, std::to_string(defaultValue));
    int value = defaultValue;
    if (text.empty() || !settings::parseIntPrefix(text, value))
        return defaultValue;
    return value;
}

}  // namespace

namespace settings {

void setLockTimeout(std::chrono::milliseconds timeout)
{
    std::lock_guard<std::mutex> lock(settingsMutex);
    lockTimeout = timeout;
}

bool parseIntPrefix(const std::string& text, int& value)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long parsed = std::strtol(begin, &end, 10);
    if (end == begin || errno == ERANGE || parsed < INT_MIN || parsed > INT_MAX)
        return false;
    value = static_cast<int>(parsed);
    return true;
}

}  // namespace settings

std::string getFromReg(std::string section, std::string key, std::string defaultValue)
{
    std::lock_guard<std::mutex> lock(settingsMutex);
    try {
        const FolderLock folderLock;
        return readSetting(section, key, defaultValue);
    } catch (...) {  // out of memory: callers cannot tell a default from a stored value anyway
        return defaultValue;
    }
}

void setToReg(std::string section, std::string key, std::string value)
{
    std::lock_guard<std::mutex> lock(settingsMutex);
    try {
        const FolderLock folderLock;
        updatePlist(value, section + "_" + key);
    } catch (...) {
    }
}

int getFromRegInt(std::string section, std::string key, int defaultValue)
{
    std::lock_guard<std::mutex> lock(settingsMutex);
    try {
        const FolderLock folderLock;
        return readIntSetting(section, key, defaultValue);
    } catch (...) {
        return defaultValue;
    }
}

int getFromRegInt(std::string section, std::string key, int defaultValue, int minValue,
                  int maxValue)
{
    std::lock_guard<std::mutex> lock(settingsMutex);
    int value = defaultValue;
    try {
        const FolderLock folderLock;
        value = readIntSetting(section, key, defaultValue);
    } catch (...) {
    }
    return value < minValue ? minValue : value > maxValue ? maxValue : value;
}

int addOneToRegInt(std::string section, std::string key)
{
    std::lock_guard<std::mutex> lock(settingsMutex);
    try {
        const FolderLock folderLock;
        const int count = readIntSetting(section, key, 0);
        const int next = count < INT_MAX ? count + 1 : count;
        updatePlist(std::to_string(next), section + "_" + key);
        return next;
    } catch (...) {
        return 0;
    }
}
