// The feedback dialog: a user who is unhappy with the result sends the photo
// to the maker's service.
#include "engine/PhotoEngine.h"

void PhotoEngine::ShowNotHappyButton() {}
void PhotoEngine::ShowNotHappyWindow() {}
