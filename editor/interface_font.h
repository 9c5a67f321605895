// The editor's interface font, added to the current Dear ImGui context's font
// atlas from the bytes of its file.
#pragma once

#include <cstddef>

// Adds the font and builds the atlas; the font becomes the default one. False,
// with the atlas left as it was (Dear ImGui's own font), when the bytes are not
// a whole font file: a damaged file would otherwise stop the program inside
// the atlas build.
bool addInterfaceFont(const unsigned char* bytes, size_t size);
