// The batch list: image files waiting in a strip of thumbnails, their loader
// thread, the batch run over them, and the neighbouring file of a folder.
//
// Threads: the window's thread adds, removes and draws items; the thumbnail
// loader (thumbnailThread) gives items their thumbnails and drops files that
// do not decode; the batch run (batchThread) retouches the files one by one
// through the engine's own file road. All three meet in batchImages under
// batchMutex; the thread objects themselves are touched only by the window.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <set>
#include <system_error>

#include "engine/PhotoEngine.h"
#include "engine/output_folder.h"

namespace {

const char* const kImageFilterName = "All images";
const char* const kImageFilterExtensions = "bmp,png,tif,jpg,jpeg,tiff";
constexpr float kThumbnailHeight = 200.0f;

std::string lowerCase(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Case-blind order; names equal but for case follow their bytes.
bool lessIgnoringCase(const std::string& a, const std::string& b)
{
    const std::string lowerA = lowerCase(a), lowerB = lowerCase(b);
    return lowerA != lowerB ? lowerA < lowerB : a < b;
}

bool endsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string nameOf(const std::string& path)
{
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool fileStatus(const std::string& path, struct stat& status)
{
    return ::stat(path.c_str(), &status) == 0;
}

bool isFolder(const std::string& path)
{
    struct stat status {};
    return fileStatus(path, status) && S_ISDIR(status.st_mode);
}

// The batch run reports progress through the progress popup's fraction only.
void quietProgress(void*, float) {}

}  // namespace

// ---- the list ----

void PhotoEngine::AddImageToListFiles(std::string path)
{
    std::lock_guard<std::mutex> lock(batchMutex);
    for (const auto& item : batchImages) {
        if (item->path == path)
            return;
    }
    auto item = std::make_shared<BatchImage>();
    item->path = path;
    item->name = nameOf(path);
    batchImages.push_back(std::move(item));
}

std::vector<BatchImage> PhotoEngine::BatchItems() const
{
    std::lock_guard<std::mutex> lock(batchMutex);
    std::vector<BatchImage> copies;
    copies.reserve(batchImages.size());
    for (const auto& item : batchImages)
        copies.push_back(*item);
    return copies;
}

size_t PhotoEngine::BatchCount() const
{
    std::lock_guard<std::mutex> lock(batchMutex);
    return batchImages.size();
}

bool PhotoEngine::RemoveBatchItem(const std::shared_ptr<BatchImage>& item)
{
    std::lock_guard<std::mutex> lock(batchMutex);
    const auto found = std::find(batchImages.begin(), batchImages.end(), item);
    if (found == batchImages.end())
        return false;
    textureManager.AddTextureToRelease(item->texture);
    item->texture = nullptr;
    batchImages.erase(found);
    return true;
}

void PhotoEngine::ClearBatching()
{
    // The items leave the list first: a loader pass then finds nothing more
    // to load and a batch run nothing more to retouch, and both end. The
    // items stay alive until the threads are joined, since a thread may still
    // hold the one it works on.
    std::vector<std::shared_ptr<BatchImage>> items;
    {
        std::lock_guard<std::mutex> lock(batchMutex);
        items.swap(batchImages);
        batchState = 0;
    }
    if (batchThread.joinable())
        batchThread.join();
    if (thumbnailThread.joinable())
        thumbnailThread.join();
    // A frame of this window may still draw a thumbnail, so they go through
    // the release queue rather than at once.
    for (size_t i = items.size(); i-- > 0;) {
        std::cout << "Releasing " << i << " " << items[i]->texture << "\n";
        textureManager.AddTextureToRelease(items[i]->texture);
        items[i]->texture = nullptr;
    }
}

// ---- choosing files ----

void PhotoEngine::AddImages()
{
    if (!fileDialog)
        return;
    LoadMainImage(fileDialog->chooseFiles(kImageFilterName, kImageFilterExtensions));
}

void PhotoEngine::LoadMainImage(std::vector<std::string> paths)
{
    if (BatchCount() == 0 && paths.size() < 2) {
        if (paths.empty())
            return;
        // The editor opens the photo once the networks are there; a list
        // needs none before its run.
        if (NetworksLoading()) {
            photosAfterLoad.push_back(paths[0]);
            return;
        }
        OpenImageFile(paths[0]);
        return;
    }
    for (const std::string& path : paths)
        AddImageToListFiles(path);
    LoadBatching();
}

// ---- thumbnail loader ----

void PhotoEngine::LoadBatching()
{
    std::unique_lock<std::mutex> lock(batchMutex);
    more = true;
    if (thumbnailThread.joinable()) {
        // The loader tests `more` for the last time under this lock, so
        // either it is still going and takes the new items, or it has
        // finished and a new one starts.
        if (!endThread)
            return;
        lock.unlock();
        thumbnailThread.join();
        lock.lock();
    }
    endThread = false;
    thumbnailThread = std::thread([this] { LoadThumbnails(); });
}

void PhotoEngine::LoadThumbnails()
{
    endThread = false;
    uint32_t reset = 6;
    if (batchState.compare_exchange_strong(reset, 2)) {
        std::lock_guard<std::mutex> lock(batchMutex);
        for (const auto& item : batchImages)
            item->state = 0;
    }
    uint32_t none = 0;
    batchState.compare_exchange_strong(none, 2);

    for (;;) {
        {
            std::lock_guard<std::mutex> lock(batchMutex);
            if (!more) {
                if (batchImages.empty())
                    batchState = 0;
                endThread = true;
                return;
            }
            more = false;
        }
        // One pass: every item still without a thumbnail, in list order,
        // each tried once.
        std::set<const BatchImage*> tried;
        for (;;) {
            std::shared_ptr<BatchImage> item;
            {
                std::lock_guard<std::mutex> lock(batchMutex);
                for (const auto& candidate : batchImages) {
                    if (!candidate->texture && !tried.count(candidate.get())) {
                        item = candidate;
                        break;
                    }
                }
            }
            if (!item)
                break;
            tried.insert(item.get());
            bool loaded = false;
            try {
                loaded = LoadBatchTextureFromFile(item.get());
            } catch (...) {
                // A file that throws gives no thumbnail either.
            }
            std::lock_guard<std::mutex> lock(batchMutex);
            const auto found = std::find(batchImages.begin(), batchImages.end(), item);
            if (found == batchImages.end()) {
                // Removed by the window meanwhile: nothing of it is kept.
                textureManager.AddTextureToRelease(item->texture);
                item->texture = nullptr;
            } else if (!loaded) {
                textureManager.AddTextureToRelease(item->texture);
                item->texture = nullptr;
                batchImages.erase(found);
            }
        }
    }
}

bool PhotoEngine::LoadBatchTextureFromFile(BatchImage* item)
{
    if (!item)
        return false;
    std::string path;
    {
        std::lock_guard<std::mutex> lock(batchMutex);
        path = item->path;
    }
    ImageHandler thumbnail;
    bool failed = false;
    std::string error;
    const bool loaded = thumbnail.loadBatchImage(path, kThumbnailHeight, this, failed, error);
    if (failed)
        RaiseError(error);
    if (!loaded || thumbnail.image.empty())
        return false;
    // A thumbnail shows its own file's colours, not those of the photo open
    // in the editor.
    const PixelProfile own{thumbnail.iccProfileData, thumbnail.iccProfileData ? thumbnail.iccProfileSize : 0};
    void* made = createTextureFromFloats(metalDevice, thumbnail.image.data, thumbnail.image.width,
                                         thumbnail.image.height, &own);
    std::lock_guard<std::mutex> lock(batchMutex);
    item->width = thumbnail.image.width;
    item->height = thumbnail.image.height;
    if (made) {
        textureManager.AddTextureToRelease(item->texture);
        item->texture = made;
    }
    return true;
}

// ---- the batch run ----

// Only '/' separates folders here: a backslash is a letter of a Linux file
// name, and splitting at it would put the result in a folder of its own.
std::string PhotoEngine::RetouchedPath(const std::string& input)
{
    const size_t slash = input.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : input.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? input : input.substr(slash + 1);
    const size_t dot = name.rfind('.');
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
    return folder + "Retouched/" + stem + "_retouched" + extension;
}

void PhotoEngine::StartBatching()
{
    const uint32_t state = batchState;
    if ((state != 2 && state != 4) || NetworksLoading())
        return;
    // A run stopped by a scale change may still be finishing its file.
    if (batchThread.joinable())
        batchThread.join();
    // The run uses the engine's image and networks: the editor lets go of them.
    StopNetProcessing();
    ClearImageData();
    {
        std::lock_guard<std::mutex> lock(batchMutex);
        if (state == 2) {
            // A new run takes every file again; Resume only those still pending.
            for (const auto& item : batchImages)
                item->state = 0;
        }
        batchState = 3;
    }
    try {
        batchThread = std::thread([this] {
            RunGuarded([this] { RunBatch(); });
            uint32_t running = 3;  // a run that ended in an exception is a stopped one
            batchState.compare_exchange_strong(running, 4);
        });
    } catch (...) {
        batchState = state;
        throw;
    }
}

void PhotoEngine::StopBatching()
{
    // The stop request first, so the file in progress ends at its next tile.
    const bool stopping = ChangeExitState(kExitRunning, kExitCancelled);
    uint32_t running = 3;
    batchState.compare_exchange_strong(running, 4);
    if (batchThread.joinable())
        batchThread.join();
    if (stopping)
        ChangeExitState(kExitCancelled, kExitRunning);
}

void PhotoEngine::RunBatch()
{
    std::set<const BatchImage*> tried;
    // Each file's load starts a new error text, so the run gathers them here
    // and raises them all once it is over.
    std::string errors;
    while (batchState == 3 && exitState == kExitRunning) {
        std::shared_ptr<BatchImage> item;
        std::string path;
        bool overwrite = false;
        {
            std::lock_guard<std::mutex> lock(batchMutex);
            size_t pending = 0;
            for (const auto& candidate : batchImages) {
                if (candidate->state != 0 || tried.count(candidate.get()))
                    continue;
                if (!item)
                    item = candidate;
                else
                    ++pending;
            }
            if (!item)
                break;
            path = item->path;
            overwrite = item->writtenByRun;
            tried.insert(item.get());
            batchFileName = item->name;
            batchFileNumber = tried.size();
            batchFilesLeft = pending;
        }
        bool written = false;
        const int state = RetouchBatchFile(path, overwrite, written);
        if (errorFlag.load()) {
            const std::string text = GetErrorText();
            if (!text.empty())
                errors += (errors.empty() ? "" : "\n") + text;
            ClearError();
        }
        std::lock_guard<std::mutex> lock(batchMutex);
        item->state = state;
        item->writtenByRun = item->writtenByRun || written;
    }
    {
        std::lock_guard<std::mutex> lock(batchMutex);
        batchFileName.clear();
        batchFileNumber = batchFilesLeft = 0;
    }
    ClearImageData();
    if (!errors.empty())
        RaiseError(errors);
    // Every file done: the list waits for a new Start. A stop has set 4 already.
    uint32_t running = 3;
    batchState.compare_exchange_strong(running, 2);
}

std::string PhotoEngine::BatchStatus() const
{
    std::lock_guard<std::mutex> lock(batchMutex);
    if (batchFileName.empty())
        return {};
    return "Retouching " + batchFileName + " (" + std::to_string(batchFileNumber) + " of " +
           std::to_string(batchFileNumber + batchFilesLeft) + ", " + std::to_string(batchFilesLeft) +
           " left)";
}

int PhotoEngine::RetouchBatchFile(const std::string& path, bool overwrite, bool& written)
{
    written = false;
    auto report = [this](const std::string& text) {
        const std::string pending = GetErrorText();
        RaiseError(pending.empty() ? text : pending + "\n" + text);
    };

    const std::string output = RetouchedPath(path);
    // Only a file there is a result: a folder of that name is no result, and
    // the save below fails on it and says so.
    struct stat before {};
    const bool existed = fileStatus(output, before) && S_ISREG(before.st_mode);
    if (existed && !overwrite)
        return 3;
    const std::string folder = output.substr(0, output.find_last_of('/'));
    std::string reason;
    if (!makeOutputFolder(folder, true, reason)) {
        report("Error creating the folder " + folder + ": " + reason);
        return 0;
    }
    // The bar starts empty for each file: the save of the one before left it
    // full, and loading a large photo takes a while.
    progressFraction.store(0.0f);
    if (!LoadMainTextureFromFile(path)) {
        report("Failed to load image " + path);
        return 0;
    }
    SaveImage(output, false, true, quietProgress);

    // The writer renames a new file over the target, so a written result is
    // a file other than the one there before.
    struct stat after {};
    const bool present = fileStatus(output, after) && S_ISREG(after.st_mode);
    written = present && (!existed || after.st_ino != before.st_ino || after.st_dev != before.st_dev);
    if (written && exitState != kExitRunning) {
        // Stopped during the file: what was written is not its retouched result.
        ::unlink(output.c_str());
        written = false;
        return 0;
    }
    ClearImageData();
    return written ? 4 : 0;
}

// ---- folder navigation ----

std::string PhotoEngine::shiftFileInFolder(std::string path, std::vector<std::string> extensions,
                                           int direction, bool)
{
    const char separator = path.find('/') != std::string::npos ? '/' : '\\';
    std::string folder;
    std::string fileName;
    const size_t last = path.rfind(separator);
    if (last != std::string::npos) {
        // A file at the root keeps the root as its folder.
        folder = last == 0 ? std::string(1, separator) : path.substr(0, last);
        fileName = path.substr(last + 1);
    } else if (const size_t colon = path.find(':'); colon != std::string::npos) {
        folder = path.substr(0, colon + 1);
        fileName = path.substr(colon + 1);
    } else {
        fileName = path;
    }
    if (!folder.empty() && folder.back() != separator)
        folder += separator;

    for (std::string& extension : extensions)
        extension = lowerCase(extension);
    std::vector<std::string> names;
    if (DIR* listing = folder.empty() ? nullptr : ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(listing)) {
            const std::string name = entry->d_name;
            if (name.empty() || name[0] == '.')
                continue;
            if (isFolder(folder + name))
                continue;
            const std::string lower = lowerCase(name);
            if (std::any_of(extensions.begin(), extensions.end(),
                            [&](const std::string& extension) { return endsWith(lower, extension); }))
                names.push_back(name);
        }
        ::closedir(listing);
    }
    // Names that differ only in case (a file system may hold both) keep one
    // order among themselves, and the current file is found by its own name
    // before any other spelling: each is then a step of its own.
    std::sort(names.begin(), names.end(), lessIgnoringCase);
    auto found = std::find(names.begin(), names.end(), fileName);
    if (found == names.end()) {
        const std::string current = lowerCase(fileName);
        found = std::find_if(names.begin(), names.end(),
                             [&](const std::string& name) { return lowerCase(name) == current; });
    }
    if (found == names.end())
        return {};
    const long index = static_cast<long>(found - names.begin()) + direction;
    if (index < 0 || index >= static_cast<long>(names.size()))
        return {};
    return folder + names[static_cast<size_t>(index)];
}
