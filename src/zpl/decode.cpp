#include "zpl/decode.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstring>

#include "zpl/decode_private.hpp"

namespace tb::zpl {

namespace {

bool startsWith(std::string_view data, std::string_view prefix) {
    return data.substr(0, prefix.size()) == prefix;
}

}  // namespace

ImageFormat DetectImageFormat(std::string_view data) noexcept {
    using namespace std::string_view_literals;
    if (startsWith(data, "\x89PNG\r\n\x1a\n"sv)) {
        return ImageFormat::PNG;
    }
    if (startsWith(data, "\xff\xd8\xff"sv)) {
        return ImageFormat::JPEG;
    }
    if (startsWith(data, "GIF87a"sv) || startsWith(data, "GIF89a"sv)) {
        return ImageFormat::GIF;
    }
    if (startsWith(data, "BM"sv)) {
        return ImageFormat::BMP;
    }
    if (startsWith(data, "II*\0"sv) || startsWith(data, "MM\0*"sv)) {
        return ImageFormat::TIFF;
    }
    return ImageFormat::Unknown;
}

Result<Bitmap> DecodeImage(std::string_view data, std::uint64_t maxPixels) {
    switch (DetectImageFormat(data)) {
        case ImageFormat::PNG:
            return decodePNG(data, maxPixels);
        case ImageFormat::JPEG:
            return decodeJPEG(data, maxPixels);
        case ImageFormat::GIF:
            return decodeGIF(data, maxPixels);
        case ImageFormat::BMP:
            return decodeBMP(data, maxPixels);
        case ImageFormat::TIFF:
            return decodeTIFF(data, maxPixels);
        case ImageFormat::Unknown:
            break;
    }
    return Fail("unknown image format");
}

Status checkImageSize(std::string_view format, std::uint64_t width, std::uint64_t height,
                      std::uint64_t maxPixels) {
    if (width == 0 || height == 0) {
        return Fail(fmt::format("{}: image has no pixels", format));
    }
    if (width > kMaxImageSide || height > kMaxImageSide || width * height > maxPixels) {
        return Fail(fmt::format("{}: image of {} x {} pixels is too large", format, width, height));
    }
    return {};
}

namespace {

constexpr bool kLittleEndian = std::endian::native == std::endian::little;
// Where R, G, B and A sit in a 32-bit word loaded from R G B A bytes.
constexpr unsigned kShiftR = kLittleEndian ? 0 : 24;
constexpr unsigned kShiftG = kLittleEndian ? 8 : 16;
constexpr unsigned kShiftB = kLittleEndian ? 16 : 8;
constexpr unsigned kShiftA = kLittleEndian ? 24 : 0;

std::uint32_t load32(const std::uint8_t* p) noexcept {
    std::uint32_t v = 0;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Eight mask bytes, the first the leftmost pixel, as one packed byte: the multiplication moves
// byte i's low bit to bit 63 - i without any two partial products meeting.
std::uint8_t packEight(const std::uint8_t* mask) noexcept {
    std::uint64_t v = 0;
    std::memcpy(&v, mask, sizeof v);
    if constexpr (!kLittleEndian) {
        v = __builtin_bswap64(v);
    }
    return static_cast<std::uint8_t>((v * 0x8040201008040201ULL) >> 56);
}

}  // namespace

void packMask(std::uint8_t* out, const std::uint8_t* mask, int n) noexcept {
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        out[i / 8] = packEight(mask + i);
    }
    if (i < n) {
        std::uint8_t last[8] = {};
        std::memcpy(last, mask + i, static_cast<std::size_t>(n - i));
        out[i / 8] = packEight(last);
    }
}

void maskGrey8(std::uint8_t* __restrict mask, const std::uint8_t* __restrict px, int n) noexcept {
    for (int k = 0; k < n; ++k) {
        mask[k] = px[k] <= kBlackSum8 / 3 ? 1 : 0;
    }
}

void maskGreyAlpha8(std::uint8_t* __restrict mask, const std::uint8_t* __restrict px,
                    int n) noexcept {
    for (int k = 0; k < n; ++k) {
        const std::uint32_t g = px[2 * k];
        const std::uint32_t a = px[2 * k + 1];
        mask[k] = 3 * (257 * g * a / 255) + 771 * (255 - a) <= kBlackSum16 ? 1 : 0;
    }
}

void maskRGB8(std::uint8_t* __restrict mask, const std::uint8_t* __restrict px, int n) noexcept {
    for (int k = 0; k < n; ++k) {
        const std::uint8_t* p = px + 3 * k;
        mask[k] = std::uint32_t{p[0]} + p[1] + p[2] <= kBlackSum8 ? 1 : 0;
    }
}

void maskRGBX8(std::uint8_t* __restrict mask, const std::uint8_t* __restrict px, int n) noexcept {
    for (int k = 0; k < n; ++k) {
        const std::uint32_t v = load32(px + 4 * k);
        const std::uint32_t sum =
            ((v >> kShiftR) & 255) + ((v >> kShiftG) & 255) + ((v >> kShiftB) & 255);
        mask[k] = sum <= kBlackSum8 ? 1 : 0;
    }
}

void maskRGBA8(std::uint8_t* __restrict mask, const std::uint8_t* __restrict px, int n) noexcept {
    for (int k = 0; k < n; ++k) {
        const std::uint32_t v = load32(px + 4 * k);
        const std::uint32_t a = (v >> kShiftA) & 255;
        const std::uint32_t r = 257 * ((v >> kShiftR) & 255) * a / 255;
        const std::uint32_t g = 257 * ((v >> kShiftG) & 255) * a / 255;
        const std::uint32_t b = 257 * ((v >> kShiftB) & 255) * a / 255;
        mask[k] = r + g + b + 771 * (255 - a) <= kBlackSum16 ? 1 : 0;
    }
}

void packRGBA8(std::span<std::uint8_t> out, const std::uint8_t* px, int width) {
    packChunks(out, width, [px](std::uint8_t* mask, int x0, int n) {
        maskRGBA8(mask, px + static_cast<std::size_t>(x0) * 4, n);
    });
}

void packRGBA16(std::span<std::uint8_t> out, const std::uint16_t* px, int width) {
    packRow(out, width, [px](int x) {
        const std::uint16_t* p = px + static_cast<std::size_t>(x) * 4;
        return blackStraight16(p[0], p[1], p[2], p[3]);
    });
}

}  // namespace tb::zpl
