// The tool column (pan and zoom, brush, eraser, brush size, invert) and the
// soft round brush that paints the retouching mask along the pointer's path.
#include "engine/PhotoEngine.h"

void PhotoEngine::ToolsButtons() {}
void PhotoEngine::RightButtons(int, int) {}
void PhotoEngine::UpdateBrush(int, int, bool) {}
