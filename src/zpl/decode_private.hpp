#pragma once
// Shared pieces of the image decoders: the black-or-white decision per pixel and the per-format
// entry points. Used by the decode_*.cpp files and their tests only.

#include <cstdint>
#include <span>
#include <string_view>

#include "common/result.hpp"
#include "zpl/bitmap.hpp"
#include "zpl/decode.hpp"

namespace tb::zpl {

// The palette match, reduced. With c the 16-bit channels over white paper (alpha then 65535,
// like both palette entries), a pixel is black when the sum over R, G, B of
// floor(c² / 4) - floor((65535 - c)² / 4) is <= 0. Now c² - (65535 - c)² = 65535 · (2c - 65535),
// and c and 65535 - c differ in parity, so 4 · sum = 65535 · (2·Σc - 196605) + e with |e| <= 3.
// 2·Σc - 196605 is odd, never 0, so it alone gives the sign: black exactly when Σc <= 98302.
inline constexpr std::int64_t kBlackSum16 = 98302;
// The same for opaque 8-bit channels (c · 257): black exactly when Σc <= 382.
inline constexpr std::uint32_t kBlackSum8 = 382;

// Channels already laid over white.
constexpr bool blackOnPaper(std::int64_t r, std::int64_t g, std::int64_t b) noexcept {
    return r + g + b <= kBlackSum16;
}

// Alpha-premultiplied 16-bit channels: over white paper each colour channel gains 65535 - a.
constexpr bool blackPremultiplied16(std::uint32_t r, std::uint32_t g, std::uint32_t b,
                                    std::uint32_t a) noexcept {
    const std::int64_t paper = 65535 - static_cast<std::int64_t>(a);
    return blackOnPaper(r + paper, g + paper, b + paper);
}

// Straight (not premultiplied) 16-bit channels, premultiplied the way 16-bit colour models do:
// c · a / 65535 truncated (c · a < 2³² always). Alpha 65535 leaves c as it is, alpha 0 is paper.
constexpr bool blackStraight16(std::uint32_t r, std::uint32_t g, std::uint32_t b,
                               std::uint32_t a) noexcept {
    const std::uint32_t sum = r * a / 65535 + g * a / 65535 + b * a / 65535 + 3 * (65535 - a);
    return sum <= kBlackSum16;
}

// blackStraight16 of 8-bit channels widened by 257: since 65535 = 257 · 255,
// (257c · 257a) / 65535 = 257 · c · a / 255, and everything fits 32 bits.
constexpr bool blackStraight8(std::uint32_t r, std::uint32_t g, std::uint32_t b,
                              std::uint32_t a) noexcept {
    const std::uint32_t sum =
        257 * r * a / 255 + 257 * g * a / 255 + 257 * b * a / 255 + 771 * (255 - a);
    return sum <= kBlackSum16;
}

// The premultiplied channel of blackStraight8, 257 · c · a / 255 truncated, in 16-bit steps
// that vectorise well: with t = c · a = 255q + r, 257t / 255 = t + 2q + 2r / 255, and q is
// (t + 1 + t / 256) / 256 for every t up to 255².
constexpr std::uint16_t premultiply8(std::uint16_t c, std::uint16_t a) noexcept {
    const auto t = static_cast<std::uint16_t>(c * a);
    const auto q = static_cast<std::uint16_t>((t + 1 + (t >> 8)) >> 8);
    const auto r = static_cast<std::uint16_t>(t - q * 255);
    return static_cast<std::uint16_t>(t + 2 * q + (r >= 128 ? 1 : 0));
}

// Rows without a dedicated packer are decided into one byte per pixel (1 black, 0 white), a
// chunk at a time, and then packed eight pixels to a byte.
inline constexpr int kMaskChunk = 512;

// Packs n mask bytes into out (MSB first, padding bits 0).
void packMask(std::uint8_t* out, const std::uint8_t* mask, int n) noexcept;

// Packs a row of width pixels: fill(mask, x0, n) writes the mask bytes of pixels x0..x0+n-1.
template <class Fill>
inline void packChunks(std::span<std::uint8_t> out, int width, Fill&& fill) {
    std::uint8_t mask[kMaskChunk];
    for (int x0 = 0; x0 < width; x0 += kMaskChunk) {
        const int n = width - x0 < kMaskChunk ? width - x0 : kMaskChunk;
        fill(mask, x0, n);
        packMask(out.data() + x0 / 8, mask, n);
    }
}

// Packs width pixels, black(x) deciding each.
template <class IsBlack>
inline void packRow(std::span<std::uint8_t> out, int width, IsBlack&& black) {
    packChunks(out, width, [&black](std::uint8_t* mask, int x0, int n) {
        for (int k = 0; k < n; ++k) {
            mask[k] = black(x0 + k) ? 1 : 0;
        }
    });
}

// Row packers for 8-bit layouts (straight alpha where there is alpha): width pixels to
// ceil(width / 8) bytes of out.
using PackRow = void (*)(std::span<std::uint8_t> out, const std::uint8_t* px, int width) noexcept;
void packGrey8(std::span<std::uint8_t> out, const std::uint8_t* px, int width) noexcept;
void packGreyAlpha8(std::span<std::uint8_t> out, const std::uint8_t* px, int width) noexcept;
void packRGB8(std::span<std::uint8_t> out, const std::uint8_t* px, int width) noexcept;
// Four bytes a pixel, R G B (in any order) and one that is ignored.
void packRGBX8(std::span<std::uint8_t> out, const std::uint8_t* px, int width) noexcept;
// packRGBX8 from pixel from on (a multiple of 8) without the AVX2 path it takes where the
// processor has one; for the tests of both.
void packRGBX8Baseline(std::span<std::uint8_t> out, const std::uint8_t* px, int width,
                       int from = 0) noexcept;
void packRGBA8(std::span<std::uint8_t> out, const std::uint8_t* px, int width) noexcept;
// Straight-alpha 16-bit RGBA pixels in host order.
void packRGBA16(std::span<std::uint8_t> out, const std::uint16_t* px, int width);

// "FMT: image has no pixels" / "FMT: image of W x H pixels is too large", or nothing.
[[nodiscard]] Status checkImageSize(std::string_view format, std::uint64_t width,
                                    std::uint64_t height, std::uint64_t maxPixels);

[[nodiscard]] Result<Bitmap> decodePNG(std::string_view data, std::uint64_t maxPixels);
[[nodiscard]] Result<Bitmap> decodeJPEG(std::string_view data, std::uint64_t maxPixels);
[[nodiscard]] Result<Bitmap> decodeGIF(std::string_view data, std::uint64_t maxPixels);
[[nodiscard]] Result<Bitmap> decodeBMP(std::string_view data, std::uint64_t maxPixels);
[[nodiscard]] Result<Bitmap> decodeTIFF(std::string_view data, std::uint64_t maxPixels);

}  // namespace tb::zpl
