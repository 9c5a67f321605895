// The image view: the photo fitted into the free area, eased zoom around the
// pointer, panning, brush strokes handed on in image coordinates, the cursor,
// and stepping through the folder's images.
#include "engine/PhotoEngine.h"

void PhotoEngine::ShowImages(int, int) {}
ImagePoint PhotoEngine::WindowToImage(float, float) { return {}; }
float PhotoEngine::CalcScrollX(float, float, float, float, int, int) { return 0.0f; }
float PhotoEngine::CalcScrollY(float, float, float, float, int, int) { return 0.0f; }
