// Small geometric records shared by the pipeline and the image operations.
#pragma once

namespace math_utils {

// Bounding box of one labelled blemish. The maxima are inclusive while the
// blemish is being flood-filled and exclusive once labelling has enlarged the
// box by one pixel.
struct Rect {
    int minX = 0;
    int maxX = 0;
    int minY = 0;
    int maxY = 0;
};

}  // namespace math_utils
