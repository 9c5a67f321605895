// The editor's smaller controls: the default strength slider, the portrait
// scale selector with its automatic choice, the about button and the title.
#include "engine/PhotoEngine.h"

void PhotoEngine::PutFirstSlider(int) {}
int PhotoEngine::PutSecondSlider() { return 0; }
bool PhotoEngine::ShowResolutionSelector() { return false; }
bool PhotoEngine::RadioFaceSize() { return false; }
int PhotoEngine::LiveIcons() { return 0; }
void PhotoEngine::ShowSettings() {}
void PhotoEngine::RenderLoginDialog() {}
std::string PhotoEngine::GetAboutMessage() { return {}; }
std::string PhotoEngine::GetTitle() { return {}; }
