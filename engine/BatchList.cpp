// The batch list: image files waiting in a strip of thumbnails, their loader
// thread, the batch run over them, and the neighbouring file of a folder.
#include "engine/PhotoEngine.h"

bool PhotoEngine::LoadBatchTextureFromFile(BatchImage*) { return false; }
void PhotoEngine::AddImages() {}
void PhotoEngine::LoadMainImage(std::vector<std::string>) {}
void PhotoEngine::StartBatching() {}
void PhotoEngine::AddImageToListFiles(std::string) {}
void PhotoEngine::LoadBatching() {}
void PhotoEngine::StopBatching() {}
std::string PhotoEngine::shiftFileInFolder(std::string, std::vector<std::string>, int, bool)
{
    return {};
}
