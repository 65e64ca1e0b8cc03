#pragma once
// Edge scans of the label image inspection; used by image.cpp and its tests only.

#include "zpl/bitmap.hpp"

namespace tb::zpl {

struct Edges {
    int top = 0;
    int rightSide = 0;
    int bottom = 0;
    int leftSide = 0;

    bool operator==(const Edges&) const = default;
};

// The outermost rows and columns holding a black pixel, 0 for a scan that finds none. The scans
// leave out the last column (top, bottom) and the last row (leftSide, rightSide).
[[nodiscard]] Edges findEdges(const Bitmap& img);

// |a - b| <= threshold.
[[nodiscard]] bool almostEqual(double a, double b, double threshold);

}  // namespace tb::zpl
