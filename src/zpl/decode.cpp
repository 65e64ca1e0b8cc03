/*
 * Recognises a label image by its signature bytes and hands it to the decoder for that format,
 * each getting the same pixel budget. checkImageSize is the size gate decoders share; decodeBMP
 * calls it before allocating anything.
 */
#include "zpl/decode.hpp"

#include <fmt/format.h>

#include "common/signatures.hpp"
#include "zpl/decode_private.hpp"

namespace tb::zpl {

namespace {

bool startsWith(std::string_view data, std::string_view prefix) {
    return data.substr(0, prefix.size()) == prefix;
}

}  // namespace

// Tests run in a fixed order and the first match wins. Data shorter than a signature fails its
// comparison, since substr yields the shorter text, so empty input gives Unknown.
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
    if (HasTiffSignature(data)) {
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
    // The product is evaluated only after both sides passed the 65535 tests, so it cannot overflow
    // 64 bits; 70000 x 70000 is refused by the side test alone.
    if (width > kMaxImageSide || height > kMaxImageSide || width * height > maxPixels) {
        return Fail(fmt::format("{}: image of {} x {} pixels is too large", format, width, height));
    }
    return {};
}

}  // namespace tb::zpl
