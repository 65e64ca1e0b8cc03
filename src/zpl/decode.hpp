#pragma once
// Label image decoding: PNG, JPEG, GIF (first frame), BMP and TIFF, recognised by their leading
// bytes, decoded row by row straight into a black-and-white Bitmap. Each pixel is laid over
// white paper (so transparency prints white) and then matched to the nearer of black and white
// on 16-bit premultiplied values, ties going to black: an opaque grey of 0-127 prints, 128-255
// does not. Pure: no I/O, no logging, nothing written to stderr; safe on any input and from
// any thread.

#include <cstdint>
#include <string_view>

#include "common/result.hpp"
#include "zpl/bitmap.hpp"

namespace tb::zpl {

// Images whose declared width × height passes this are refused before anything is allocated.
inline constexpr std::uint64_t kMaxImagePixels = 64ULL * 1024 * 1024;
// Neither side may pass this either, which bounds every per-row buffer.
inline constexpr std::uint32_t kMaxImageSide = 65535;

enum class ImageFormat { Unknown, PNG, JPEG, GIF, BMP, TIFF };

[[nodiscard]] ImageFormat DetectImageFormat(std::string_view data) noexcept;

// Errors name the format and the fault, e.g. "PNG: image of 70000 x 70000 pixels is too
// large", "JPEG: truncated data", "unknown image format".
[[nodiscard]] Result<Bitmap> DecodeImage(std::string_view data,
                                         std::uint64_t maxPixels = kMaxImagePixels);

}  // namespace tb::zpl
