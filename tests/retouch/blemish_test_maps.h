// Small label maps and photos for the blemish tests, made in code.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "platform/image_template.h"

namespace blemish_test {

// A label map (or photo) freed at scope end.
template <typename T>
struct Owned {
    image_template<T> img;
    Owned(int w, int h, int c, T fill) : img(w, h, c)
    {
        std::fill(img.data, img.data + img.storageCount(), fill);
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { img.release(); }
    T& at(int x, int y, int c = 0) { return img.data[(size_t(y) * img.width + x) * img.channels + c]; }
    T* data() { return img.data; }
};

using LabelMap = Owned<BlemishLabel>;
using Photo = Owned<float>;

// Map drawn as text: 'X' = 255 (marked), '.' = 0, '1' = 1, a letter 'a'.. =
// label 2.. ('a' = 2, 'b' = 3, ...).
inline BlemishLabel cellValue(char ch)
{
    if (ch == 'X')
        return 255;
    if (ch == '1')
        return 1;
    if (ch >= 'a' && ch <= 'z')
        return static_cast<BlemishLabel>(ch - 'a' + 2);
    return 0;
}

inline char cellChar(BlemishLabel v)
{
    if (v == 0)
        return '.';
    if (v == 255)
        return 'X';
    if (v == 1)
        return '1';
    if (v >= 2 && v < 28)
        return static_cast<char>('a' + (v - 2));
    return '?';
}

inline void drawInto(LabelMap& map, const std::vector<std::string>& art)
{
    for (int y = 0; y < map.img.height; ++y)
        for (int x = 0; x < map.img.width; ++x)
            map.at(x, y) = cellValue(art[y][x]);
    map.img.data[map.img.pixelCount()] = 0;
}

inline std::vector<std::string> drawing(const BlemishLabelMap& map)
{
    std::vector<std::string> rows;
    for (int y = 0; y < map.height; ++y) {
        std::string row;
        for (int x = 0; x < map.width; ++x)
            row += cellChar(map.data[size_t(y) * map.width + x]);
        rows.push_back(row);
    }
    return rows;
}

}  // namespace blemish_test
