#pragma once
// Shared pieces of the image decoders: the black-or-white decision per pixel and the per-format
// entry points. Used by the decode_*.cpp files and their tests only.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/result.hpp"
#include "zpl/bitmap.hpp"
#include "zpl/decode.hpp"

namespace tb::zpl {

// How much nearer white than black a 16-bit channel value is, in the units of the palette
// match: (v² - (65535 - v)²), each square divided by 4 with the remainder dropped. A pixel is
// black when the sum over red, green and blue is <= 0 (ties go to black). Once a pixel lies on
// white paper its alpha is 65535, like both palette entries, so alpha adds nothing.
constexpr std::int64_t leanToWhite(std::int64_t v) noexcept {
    const std::int64_t w = 65535 - v;
    return ((v * v) >> 2) - ((w * w) >> 2);
}

// Channels already laid over white.
constexpr bool blackOnPaper(std::int64_t r, std::int64_t g, std::int64_t b) noexcept {
    return leanToWhite(r) + leanToWhite(g) + leanToWhite(b) <= 0;
}

// Alpha-premultiplied 16-bit channels: over white paper each colour channel gains 65535 - a.
constexpr bool blackPremultiplied16(std::uint32_t r, std::uint32_t g, std::uint32_t b,
                                    std::uint32_t a) noexcept {
    const std::int64_t paper = 65535 - static_cast<std::int64_t>(a);
    return blackOnPaper(r + paper, g + paper, b + paper);
}

// Straight (not premultiplied) 16-bit channels, premultiplied the way 16-bit colour models do:
// c · a / 65535 truncated.
constexpr bool blackStraight16(std::uint32_t r, std::uint32_t g, std::uint32_t b,
                               std::uint32_t a) noexcept {
    if (a == 65535) {
        return blackOnPaper(r, g, b);
    }
    return blackPremultiplied16(r * a / 65535, g * a / 65535, b * a / 65535, a);
}

constexpr bool blackStraight8(std::uint32_t r, std::uint32_t g, std::uint32_t b,
                              std::uint32_t a) noexcept {
    return blackStraight16(r * 257, g * 257, b * 257, a * 257);
}

// leanToWhite of an opaque 8-bit level, for the common fast path.
inline constexpr std::array<std::int64_t, 256> kLean8 = [] {
    std::array<std::int64_t, 256> t{};
    for (std::size_t i = 0; i < t.size(); ++i) {
        t[i] = leanToWhite(static_cast<std::int64_t>(i) * 257);
    }
    return t;
}();

// Packs width pixels, black(x) deciding each, into out (MSB first, padding bits 0).
template <class IsBlack>
inline void packRow(std::span<std::uint8_t> out, int width, IsBlack&& black) {
    int x = 0;
    std::size_t i = 0;
    for (; x + 8 <= width; x += 8, ++i) {
        unsigned byte = 0;
        for (int k = 0; k < 8; ++k) {
            byte = (byte << 1) | (black(x + k) ? 1U : 0U);
        }
        out[i] = static_cast<std::uint8_t>(byte);
    }
    if (x < width) {
        unsigned byte = 0;
        int k = 0;
        for (; x + k < width; ++k) {
            byte = (byte << 1) | (black(x + k) ? 1U : 0U);
        }
        out[i] = static_cast<std::uint8_t>(byte << (8 - k));
    }
}

// Straight-alpha 8-bit RGBA pixels.
void packRGBA8(std::span<std::uint8_t> out, const std::uint8_t* px, int width);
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
