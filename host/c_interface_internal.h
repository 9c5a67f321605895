// Pieces of the C interface that its tests reach directly.
#pragma once

#include <string>

// UTF-8 form of a wide path (code points beyond Unicode become U+FFFD).
std::string wstring_to_string(const std::wstring& text);
