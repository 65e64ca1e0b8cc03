#pragma once
// Black-and-white rasters: the one form a label image takes once decoded. Rows are packed eight
// pixels to a byte, the leftmost pixel in the most significant bit, 1 for black (a printed dot),
// so a row is already the row bytes of a ZPL graphic field. The padding bits at the end of each
// row are always 0.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tb::zpl {

class Bitmap {
public:
    Bitmap() = default;
    // An all-white raster; negative sizes count as 0. The caller bounds width × height (the
    // decoders refuse images over their pixel budget before they allocate one).
    Bitmap(int width, int height);

    [[nodiscard]] int Width() const noexcept { return width_; }
    [[nodiscard]] int Height() const noexcept { return height_; }
    [[nodiscard]] bool Empty() const noexcept { return width_ == 0 || height_ == 0; }
    // Bytes per row: ceil(Width / 8).
    [[nodiscard]] std::size_t Stride() const noexcept { return stride_; }

    // x and y must lie inside the raster.
    [[nodiscard]] bool Black(int x, int y) const noexcept;
    void Set(int x, int y, bool black) noexcept;

    [[nodiscard]] std::span<const std::uint8_t> Row(int y) const noexcept;
    // Writers keep the padding bits of the last byte 0.
    [[nodiscard]] std::span<std::uint8_t> Row(int y) noexcept;

    bool operator==(const Bitmap&) const = default;

private:
    int width_ = 0;
    int height_ = 0;
    std::size_t stride_ = 0;
    std::vector<std::uint8_t> bits_;
};

// A copy turned a quarter turn clockwise: the bottom-left pixel of src becomes the top-left one.
[[nodiscard]] Bitmap RotateClockwise(const Bitmap& src);

// A copy resampled to width × height by nearest neighbour: each destination pixel takes the
// source pixel under its centre. Sizes below 1 give an empty raster.
[[nodiscard]] Bitmap Resize(const Bitmap& src, int width, int height);

// The pixels in columns left..right-1 and rows top..bottom-1, clipped to src, as a new raster
// beginning at the origin; a rectangle without area gives 0 × 0.
[[nodiscard]] Bitmap Crop(const Bitmap& src, int left, int top, int right, int bottom);

}  // namespace tb::zpl
