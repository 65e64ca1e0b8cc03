#pragma once
// Inspection of label images: recognises the extent of a UPS label image and trims the white
// space around it. Pure functions of a black-and-white Bitmap.

#include "zpl/bitmap.hpp"

namespace tb::zpl {

// True when the dark content spans exactly columns 0..799 and rows 0..1200 (edges 0, 799, 1200,
// 0) or lies the other way (edges 0, 1200, 799, 0).
[[nodiscard]] bool LooksLikeUPSImageLabel(const Bitmap& img);

// A new image of columns leftSide..rightSide-1 and rows top..bottom-1 of img (edges as found by
// the inspection scans); the last dark column and row fall outside. 0 × 0 when nothing is left.
[[nodiscard]] Bitmap TrimWhitespace(const Bitmap& img);

// True when length / width is within 0.02 (inclusive, in double precision) of 2/3 or of 1.5.
[[nodiscard]] bool FourXsixRatio(int length, int width);

}  // namespace tb::zpl
