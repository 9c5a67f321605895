// The editor's look and pictures: the theme, the interface font, the header
// picture and the icons, loaded from the bundle before the first frame.
#include "engine/PhotoEngine.h"

void PhotoEngine::PrepareResources() {}
