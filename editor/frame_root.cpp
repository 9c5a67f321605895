// The frame root: what one frame of the editor window shows (the editor
// screen, the empty screen or the batch screens, and the popups over them),
// and the actions deferred until after the frame.
#include "engine/PhotoEngine.h"

bool PhotoEngine::LoadWindow(int, int) { return exitState == kExitRunning || exitState == kExitApplyPending; }
bool PhotoEngine::IsDragDropEnabled() { return true; }
void PhotoEngine::LoadMainWindow(int, int) {}
void PhotoEngine::ShowMainImageEditor(int, int, int) {}
void PhotoEngine::ShowProgressWindow() {}
void PhotoEngine::PostWindowRender() {}
int PhotoEngine::PutToProgress() { return 0; }
int PhotoEngine::PutToHeader() { return 0; }
void PhotoEngine::DisableTranslate() {}
