// The batch list on screen: the strip of thumbnails, its menu bar, the batch
// buttons of the bottom bar and the question after a scale change.
#include "engine/PhotoEngine.h"

void PhotoEngine::ShowBatchInterface() {}
void PhotoEngine::ShowBatchMenu(int) {}
void PhotoEngine::ShowBatchImages(int, int, int) {}
void PhotoEngine::ShowResolutionWasChangedQuestion() {}
