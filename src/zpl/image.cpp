#include "zpl/image.hpp"

#include <algorithm>
#include <cmath>

#include "zpl/image_private.hpp"

namespace tb::zpl {

namespace {

// First black column of row below end, or -1.
int firstBlack(std::span<const std::uint8_t> row, int end) {
    for (std::size_t i = 0; i < row.size(); ++i) {
        if (row[i] != 0) {
            const int x = static_cast<int>(i * 8) + __builtin_clz(row[i]) - 24;
            return x < end ? x : -1;
        }
    }
    return -1;
}

// Last black column of row, or -1 (the padding bits are 0).
int lastBlack(std::span<const std::uint8_t> row) {
    for (std::size_t i = row.size(); i-- > 0;) {
        if (row[i] != 0) {
            return static_cast<int>(i * 8) + 7 - __builtin_ctz(row[i]);
        }
    }
    return -1;
}

}  // namespace

Edges findEdges(const Bitmap& img) {
    const int w = img.Width();
    const int h = img.Height();
    Edges e;
    // Row scans look at columns 0..w-2; column scans at rows 0..h-2. Each column scan is the
    // extreme, over those rows, of the row's first or last black pixel.
    for (int y = 0; y < h - 1; ++y) {
        if (firstBlack(img.Row(y), w - 1) >= 0) {
            e.top = y;
            break;
        }
    }
    for (int y = h - 1; y >= 0; --y) {
        if (firstBlack(img.Row(y), w - 1) >= 0) {
            e.bottom = y;
            break;
        }
    }
    int left = -1;
    int right = -1;
    for (int y = 0; y < h - 1; ++y) {
        const int first = firstBlack(img.Row(y), w - 1);
        if (first >= 0 && (left < 0 || first < left)) {
            left = first;
        }
        right = std::max(right, lastBlack(img.Row(y)));
    }
    e.leftSide = std::max(left, 0);
    e.rightSide = std::max(right, 0);
    return e;
}

bool almostEqual(double a, double b, double threshold) { return std::fabs(a - b) <= threshold; }

bool LooksLikeUPSImageLabel(const Bitmap& img) {
    // Either extent needs a column 799 and a row 799 to exist.
    if (img.Width() < 800 || img.Height() < 800) {
        return false;
    }
    const Edges e = findEdges(img);
    return e == Edges{0, 799, 1200, 0} || e == Edges{0, 1200, 799, 0};
}

Bitmap TrimWhitespace(const Bitmap& img) {
    const Edges e = findEdges(img);
    return Crop(img, e.leftSide, e.top, e.rightSide, e.bottom);
}

bool FourXsixRatio(int length, int width) {
    if (width == 0) {
        return false;  // an infinite ratio or not a number
    }
    const double ratio = static_cast<double>(length) / static_cast<double>(width);
    return almostEqual(ratio, 2.0 / 3.0, 0.02) || almostEqual(ratio, 1.5, 0.02);
}

}  // namespace tb::zpl
