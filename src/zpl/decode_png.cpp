// PNG through libspng's progressive row API: one row buffer, never the whole image. Rows come
// in the file's own layout where it is plain 8-bit grey, grey-alpha, RGB or RGBA (no
// conversion pass in libspng), in RGBA otherwise.

#include <spng.h>

#include <memory>
#include <vector>

#include "zpl/decode_private.hpp"

namespace tb::zpl {

namespace {

struct CtxFree {
    void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

// Adam7: first column and column step of each pass.
constexpr int kPassX0[7] = {0, 4, 0, 2, 0, 1, 0};
constexpr int kPassDx[7] = {8, 8, 4, 4, 2, 2, 1};

bool blackAt(const std::vector<std::uint8_t>& row8, const std::vector<std::uint16_t>& row16,
             std::size_t x) {
    if (!row16.empty()) {
        const std::uint16_t* p = row16.data() + x * 4;
        return blackStraight16(p[0], p[1], p[2], p[3]);
    }
    const std::uint8_t* p = row8.data() + x * 4;
    return blackStraight8(p[0], p[1], p[2], p[3]);
}

// Output format and row converter for a plain non-interlaced 8-bit file, or SPNG_FMT_RGBA8 and
// nullptr: a colour key (tRNS) or a palette takes libspng's expansion to RGBA.
struct Layout {
    int format;
    PackRow pack;
    int bytesPerPixel;
};

Layout layoutOf(spng_ctx* ctx, const spng_ihdr& ihdr) {
    spng_trns trns{};
    const bool colourKey = spng_get_trns(ctx, &trns) == 0;
    if (ihdr.bit_depth == 8 && ihdr.interlace_method == 0 && !colourKey) {
        switch (ihdr.color_type) {
            case SPNG_COLOR_TYPE_GRAYSCALE:
                return {SPNG_FMT_G8, packGrey8, 1};
            case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
                return {SPNG_FMT_GA8, packGreyAlpha8, 2};
            case SPNG_COLOR_TYPE_TRUECOLOR:
                return {SPNG_FMT_RGB8, packRGB8, 3};
            case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA:
                return {SPNG_FMT_RGBA8, packRGBA8, 4};
            default:
                break;
        }
    }
    return {SPNG_FMT_RGBA8, ihdr.interlace_method == 0 ? packRGBA8 : nullptr, 4};
}

}  // namespace

Result<Bitmap> decodePNG(std::string_view data, std::uint64_t maxPixels) {
    // Every chunk's CRC is still checked, and the CRC of the IDAT chunks covers the compressed
    // bytes the DEFLATE checksum would check again after inflating.
    std::unique_ptr<spng_ctx, CtxFree> ctx(spng_ctx_new(SPNG_CTX_IGNORE_ADLER32));
    if (!ctx) {
        return Fail("PNG: out of memory");
    }
    spng_set_png_buffer(ctx.get(), data.data(), data.size());
    spng_set_image_limits(ctx.get(), kMaxImageSide, kMaxImageSide);
    // Text and other ancillary chunks are not needed; bound what they may hold on to.
    spng_set_chunk_limits(ctx.get(), 1U << 20, 4U << 20);

    spng_ihdr ihdr{};
    if (int rc = spng_get_ihdr(ctx.get(), &ihdr); rc != 0) {
        return Fail(std::string("PNG: ") + spng_strerror(rc));
    }
    if (auto ok = checkImageSize("PNG", ihdr.width, ihdr.height, maxPixels); !ok) {
        return tl::unexpected(ok.error());
    }
    const bool sixteen = ihdr.bit_depth == 16;
    const Layout layout = sixteen ? Layout{SPNG_FMT_RGBA16, nullptr, 8} : layoutOf(ctx.get(), ihdr);
    if (int rc = spng_decode_image(ctx.get(), nullptr, 0, layout.format,
                                   SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE);
        rc != 0) {
        return Fail(std::string("PNG: ") + spng_strerror(rc));
    }

    const int width = static_cast<int>(ihdr.width);
    Bitmap bitmap(width, static_cast<int>(ihdr.height));
    // Samples come in host order, 8 or 16 bits as the file has them.
    std::vector<std::uint8_t> row8(sixteen ? 0 : std::size_t{ihdr.width} * 4);
    std::vector<std::uint16_t> row16(sixteen ? std::size_t{ihdr.width} * 4 : 0);
    void* const buffer = sixteen ? static_cast<void*>(row16.data()) : row8.data();
    const std::size_t bufferSize =
        std::size_t{ihdr.width} * static_cast<std::size_t>(layout.bytesPerPixel);
    int rc = 0;
    do {
        spng_row_info info{};
        rc = spng_get_row_info(ctx.get(), &info);
        if (rc != 0) {
            break;
        }
        rc = spng_decode_row(ctx.get(), buffer, bufferSize);
        if (rc != 0 && rc != SPNG_EOI) {
            break;
        }
        const int y = static_cast<int>(info.row_num);
        if (ihdr.interlace_method == 0) {
            if (sixteen) {
                packRGBA16(bitmap.Row(y), row16.data(), width);
            } else {
                layout.pack(bitmap.Row(y), row8.data(), width);
            }
        } else if (info.pass >= 0 && info.pass < 7) {
            // A pass row holds only the pixels of its pass, at their final columns.
            for (int x = kPassX0[info.pass]; x < width; x += kPassDx[info.pass]) {
                if (blackAt(row8, row16, static_cast<std::size_t>(x))) {
                    bitmap.Set(x, y, true);
                }
            }
        }
    } while (rc == 0);
    if (rc != SPNG_EOI) {
        return Fail(std::string("PNG: ") + spng_strerror(rc));
    }
    return bitmap;
}

}  // namespace tb::zpl
