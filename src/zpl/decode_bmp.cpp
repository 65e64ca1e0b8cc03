// BMP, our own decoder: uncompressed 1/2/4/8-bit paletted and 16/24/32-bit files, channel masks
// (BITFIELDS) included, rows stored bottom-up or top-down. Every offset is checked against the
// data before it is read; nothing is allocated before the size checks.

#include <fmt/format.h>

#include <array>
#include <bit>
#include <cstring>
#include <vector>

#include "zpl/decode_private.hpp"

namespace tb::zpl {

namespace {

// Values of the header's compression field: none, channel masks, and channel masks with alpha.
constexpr std::uint32_t kRGB = 0;
constexpr std::uint32_t kBitFields = 3;
constexpr std::uint32_t kAlphaBitFields = 6;
// The info header begins right after this file header, at offset 14.
constexpr std::size_t kFileHeader = 14;

// Little-endian reads; callers must have checked that the bytes lie inside d.
std::uint32_t u16(std::string_view d, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(d[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 1])) << 8;
}
std::uint32_t u32(std::string_view d, std::size_t at) { return u16(d, at) | u16(d, at + 2) << 16; }

// One channel of a mask: where it sits and how to widen it to 16 bits.
struct Channel {
    std::uint32_t mask = 0;
    int shift = 0;
    std::uint64_t max = 0;  // largest value after the shift; 0 for an absent channel
    // The widened values of channels of up to 8 bits (5- and 6-bit ones are common).
    std::array<std::uint16_t, 256> wide{};

    // Channels of up to 8 bits look up their widened value, wider ones scale v·65535/max. Example:
    // mask 0x7C00 has shift 10 and max 31, so raw 31 gives 65535 and raw 16 gives 16·65535/31 =
    // 33824. An absent channel returns wide[0], which is 0.
    [[nodiscard]] std::uint32_t Get(std::uint32_t pixel) const {
        const std::uint32_t v = (pixel & mask) >> shift;
        if (max <= 255) {
            return wide[v];
        }
        return static_cast<std::uint32_t>(std::uint64_t{v} * 65535 / max);
    }
};

Result<Channel> channelOf(std::uint32_t mask) {
    Channel c;
    if (mask == 0) {
        return c;
    }
    c.mask = mask;
    c.shift = std::countr_zero(mask);
    const std::uint32_t bits = mask >> c.shift;
    // bits & (bits + 1) is zero only for a run of ones ending at bit 0, so the mask must be one
    // unbroken run: 0x07E0 shifts to 0x3F and passes, 0x0500 shifts to 0x5 and fails.
    if ((bits & (bits + 1)) != 0) {
        return Fail("BMP: channel mask is not contiguous");
    }
    c.max = bits;
    // The table is filled only up to max or 255, whichever is smaller.
    for (std::uint64_t v = 0; v <= c.max && v < c.wide.size(); ++v) {
        c.wide[v] = static_cast<std::uint16_t>(v * 65535 / c.max);
    }
    return c;
}

}  // namespace

// Header fields are checked in the order they are needed: header size, dimensions and the size
// gate, then bit depth, compression, masks, palette and the pixel-data bounds, so the Bitmap is
// allocated only after every check passed.
Result<Bitmap> decodeBMP(std::string_view data, std::uint64_t maxPixels) {
    // These 18 bytes cover the pixel-data offset at 10 and the info-header size at 14.
    if (data.size() < kFileHeader + 4) {
        return Fail("BMP: truncated header");
    }
    const std::uint32_t pixelStart = u32(data, 10);
    const std::uint32_t headerSize = u32(data, kFileHeader);
    // A 12-byte core header holds 16-bit unsigned sizes and 3-byte palette entries; the other
    // sizes hold 32-bit signed sizes and 4-byte entries.
    const bool core = headerSize == 12;
    if (!core && headerSize != 40 && headerSize != 52 && headerSize != 56 && headerSize != 108 &&
        headerSize != 124) {
        return Fail(fmt::format("BMP: unsupported header of {} bytes", headerSize));
    }
    if (data.size() < kFileHeader + headerSize) {
        return Fail("BMP: truncated header");
    }
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::uint32_t bpp = 0;
    std::uint32_t compression = kRGB;
    std::uint32_t coloursUsed = 0;
    constexpr std::size_t h = kFileHeader;
    if (core) {
        width = u16(data, h + 4);
        height = u16(data, h + 6);
        bpp = u16(data, h + 10);
    } else {
        width = static_cast<std::int32_t>(u32(data, h + 4));
        height = static_cast<std::int32_t>(u32(data, h + 8));
        bpp = u16(data, h + 14);
        compression = u32(data, h + 16);
        coloursUsed = u32(data, h + 32);
    }
    // A negative height marks rows stored top-down and its magnitude is the height: -100 gives 100
    // rows, the first stored row on top.
    const bool topDown = height < 0;
    height = height < 0 ? -height : height;
    if (width < 0) {
        return Fail("BMP: negative width");
    }
    if (auto ok = checkImageSize("BMP", static_cast<std::uint64_t>(width),
                                 static_cast<std::uint64_t>(height), maxPixels);
        !ok) {
        return tl::unexpected(ok.error());
    }

    const bool paletted = bpp == 1 || bpp == 2 || bpp == 4 || bpp == 8;
    if (!paletted && bpp != 16 && bpp != 24 && bpp != 32) {
        return Fail(fmt::format("BMP: unsupported {} bits per pixel", bpp));
    }
    const bool masked = compression == kBitFields || compression == kAlphaBitFields;
    // Masks are honoured only at 16 and 32 bits; every other depth must be uncompressed.
    if (compression != kRGB && !(masked && (bpp == 16 || bpp == 32))) {
        return Fail(fmt::format("BMP: unsupported compression {}", compression));
    }

    // Colour channels: from the masks, or the fixed layouts of uncompressed files.
    std::array<std::uint32_t, 4> masks{};
    if (masked) {
        const std::size_t at = h + 40;  // inside larger headers, right after a 40-byte one
        const std::size_t count = compression == kAlphaBitFields || headerSize >= 56 ? 4 : 3;
        if (data.size() < at + 4 * count) {
            return Fail("BMP: truncated header");
        }
        for (std::size_t i = 0; i < count; ++i) {
            masks[i] = u32(data, at + 4 * i);
        }
    } else if (bpp == 16) {
        // Fixed layouts: 5-5-5 at 16 bits and 8-8-8 in the low three bytes at 32 bits, neither
        // with alpha. Palettes and 24-bit rows need no masks.
        masks = {0x7C00, 0x03E0, 0x001F, 0};
    } else if (bpp == 32) {
        masks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0};
    }
    std::array<Channel, 4> channels{};
    for (std::size_t i = 0; i < 4; ++i) {
        auto c = channelOf(masks[i]);
        if (!c) {
            return tl::unexpected(c.error());
        }
        channels[i] = *c;
    }
    if (!paletted && bpp != 24 &&
        (channels[0].max == 0 || channels[1].max == 0 || channels[2].max == 0)) {
        return Fail("BMP: missing colour mask");
    }

    // Palette: black or white per index; indices the palette lacks print black.
    std::array<bool, 256> black{};
    black.fill(true);
    if (paletted) {
        const std::size_t entry = core ? 3 : 4;
        const std::size_t most = std::size_t{1} << bpp;
        // A coloursUsed of 0, or one above 2^bpp, means all 2^bpp entries; 8 bpp with coloursUsed
        // 2 reads two.
        const std::size_t count = coloursUsed == 0 || coloursUsed > most ? most : coloursUsed;
        const std::size_t at = h + headerSize;
        if (data.size() < at + entry * count) {
            return Fail("BMP: truncated palette");
        }
        for (std::size_t i = 0; i < count; ++i) {
            const auto* p = reinterpret_cast<const unsigned char*>(data.data() + at + entry * i);
            // Entries are stored B, G, R; their 8-bit sum against kBlackSum8 decides black.
            black[i] = std::uint32_t{p[2]} + p[1] + p[0] <= kBlackSum8;
        }
    }

    if (pixelStart < kFileHeader + headerSize) {
        return Fail("BMP: pixel data overlaps the header");
    }
    const auto w = static_cast<std::uint64_t>(width);
    const auto rows = static_cast<std::uint64_t>(height);
    // Rows are padded to four bytes: width 10 at 1 bpp gives (10 + 31) / 32 · 4 = 4 bytes, at 24
    // bpp (240 + 31) / 32 · 4 = 32.
    const std::uint64_t stride = (w * bpp + 31) / 32 * 4;
    // pixelStart is compared first so the subtraction cannot wrap, and dividing instead of
    // multiplying rows by stride avoids overflow. stride is nonzero because width and bpp are.
    if (pixelStart > data.size() || (data.size() - pixelStart) / stride < rows) {
        return Fail("BMP: truncated pixel data");
    }

    // Whole bytes per channel at the usual places (B, G, R and maybe A in memory order): the
    // fast row packers, which add R, G and B in any order.
    const bool byteChannels = bpp == 32 && masks[0] == 0x00FF0000 && masks[1] == 0x0000FF00 &&
                              masks[2] == 0x000000FF && (masks[3] == 0 || masks[3] == 0xFF000000);
    // Set for every 24-bit file and for 32-bit files with the standard byte masks, RGBA when an
    // alpha mask is present; other layouts use the per-pixel lambdas below.
    const PackRow bytePack = bpp == 24       ? packRGB8
                             : !byteChannels ? nullptr
                             : masks[3] != 0 ? packRGBA8
                                             : packRGBX8;
    const std::size_t bytesPerPixel = bpp / 8;

    Bitmap bitmap(static_cast<int>(width), static_cast<int>(height));
    const int iw = bitmap.Width();
    for (std::uint64_t r = 0; r < rows; ++r) {
        const auto* line =
            reinterpret_cast<const unsigned char*>(data.data() + pixelStart + r * stride);
        // Stored row r goes to row r in top-down files and to rows - 1 - r in bottom-up ones.
        const int y = static_cast<int>(topDown ? r : rows - 1 - r);
        auto out = bitmap.Row(y);
        if (bytePack != nullptr) {
            bytePack(out, line, iw);
        } else if (bpp == 8) {
            packRow(out, iw, [&](int x) { return black[line[x]]; });
        } else if (paletted) {
            const unsigned perByte = 8 / bpp;
            const unsigned low = (1U << bpp) - 1;
            packRow(out, iw, [&](int x) {
                const auto ux = static_cast<unsigned>(x);
                // Sub-byte indices are packed most significant first: at 4 bpp, pixel 3 is in byte
                // 1 with shift (2 - 1 - 1)·4 = 0, the low nibble.
                const unsigned shift = (perByte - 1 - ux % perByte) * bpp;
                return black[static_cast<unsigned>(line[ux / perByte] >> shift) & low];
            });
        } else {
            packRow(out, iw, [&](int x) {
                const unsigned char* p = line + static_cast<std::size_t>(x) * bytesPerPixel;
                // 16-bit pixels take two little-endian bytes, 32-bit ones four; 24-bit rows never
                // get here because they always have bytePack.
                std::uint32_t v =
                    static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8;
                if (bytesPerPixel == 4) {
                    v |= static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3])
                                                                      << 24;
                }
                // Without an alpha mask the pixel counts as fully opaque.
                const std::uint32_t a = channels[3].max == 0 ? 65535 : channels[3].Get(v);
                return blackStraight16(channels[0].Get(v), channels[1].Get(v), channels[2].Get(v),
                                       a);
            });
        }
    }
    return bitmap;
}

}  // namespace tb::zpl
