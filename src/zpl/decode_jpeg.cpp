// JPEG through libjpeg-turbo's scanline API: one output row at a time. libjpeg reports fatal
// errors by calling back and expecting no return, so the calls that can fail run in small
// frames that hold only trivially destructible locals, and the callback longjmps out of them.

#include <fmt/format.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>  // jpeglib.h needs FILE
#include <cstring>
#include <string>
#include <vector>
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include "zpl/decode_private.hpp"

namespace tb::zpl {

namespace {

// Progressive files with thousands of tiny scans cost time out of all proportion to their size.
constexpr int kMaxScans = 500;
// Progressive and multi-scan files keep the coefficients of the whole image (two bytes a sample,
// about 128 MB for a grey 8000 x 8000): above this they are refused. A 4 x 6 inch label at
// 300 dpi needs about 8 MiB; several conversions run at once.
constexpr long kMaxJpegMemory = 64L << 20;

struct JpegError {
    jpeg_error_mgr mgr;  // first: libjpeg hands back a pointer to it
    std::jmp_buf* jump;
    char message[JMSG_LENGTH_MAX];
};

JpegError& errorOf(j_common_ptr c) { return *reinterpret_cast<JpegError*>(c->err); }

[[noreturn]] void failJpeg(j_common_ptr c) {
    JpegError& e = errorOf(c);
    c->err->format_message(c, e.message);
    std::longjmp(*e.jump, 1);
}

// Warnings about damaged or missing data become errors: libjpeg would otherwise fill the
// rest of the picture with grey and we would print a broken label. Nothing is ever printed.
void messageJpeg(j_common_ptr c, int level) {
    if (level >= 0) {
        return;
    }
    switch (c->err->msg_code) {
        case JWRN_JPEG_EOF:
        case JWRN_HIT_MARKER:
        case JWRN_HUFF_BAD_CODE:
        case JWRN_ARITH_BAD_CODE:
        case JWRN_MUST_RESYNC:
        case JWRN_NOT_SEQUENTIAL:
        case JWRN_BOGUS_PROGRESSION:
            failJpeg(c);
        default:
            break;
    }
}

void progressJpeg(j_common_ptr c) {
    if (c->is_decompressor != 0 &&
        reinterpret_cast<j_decompress_ptr>(c)->input_scan_number > kMaxScans) {
        JpegError& e = errorOf(c);
        std::strncpy(e.message, "too many scans", sizeof e.message);
        std::longjmp(*e.jump, 1);
    }
}

void quietJpeg(j_common_ptr /*c*/) {}

struct Decompressor {
    jpeg_decompress_struct cinfo{};
    JpegError error{};
    jpeg_progress_mgr progress{};
    std::uint64_t coefficientBytes = 0;  // of the whole-image buffers; 0 for a single scan

    Decompressor() {
        cinfo.err = jpeg_std_error(&error.mgr);
        error.mgr.error_exit = failJpeg;
        error.mgr.emit_message = messageJpeg;
        error.mgr.output_message = quietJpeg;
        progress.progress_monitor = progressJpeg;
    }
    ~Decompressor() { jpeg_destroy_decompress(&cinfo); }
    Decompressor(const Decompressor&) = delete;
    Decompressor& operator=(const Decompressor&) = delete;
};

bool readHeader(Decompressor* d, const unsigned char* data, unsigned long size) {
    std::jmp_buf jump;
    d->error.jump = &jump;
    if (setjmp(jump) != 0) {
        return false;
    }
    jpeg_create_decompress(&d->cinfo);
    d->cinfo.progress = &d->progress;
    d->cinfo.mem->max_memory_to_use = kMaxJpegMemory;
    jpeg_mem_src(&d->cinfo, data, size);
    jpeg_read_header(&d->cinfo, TRUE);
    if (jpeg_has_multiple_scans(&d->cinfo) != 0) {
        // As libjpeg sizes them: each component's blocks, rounded up to its sampling factors.
        for (int ci = 0; ci < d->cinfo.num_components; ++ci) {
            const jpeg_component_info& c = d->cinfo.comp_info[ci];
            const auto up = [](std::uint64_t n, int m) {
                const auto mm = static_cast<std::uint64_t>(m);
                return (n + mm - 1) / mm * mm;
            };
            d->coefficientBytes += up(c.width_in_blocks, c.h_samp_factor) *
                                   up(c.height_in_blocks, c.v_samp_factor) * DCTSIZE2 *
                                   sizeof(JCOEF);
        }
    }
    return true;
}

// Rows read per call: fewer calls, and no copying of the spare row libjpeg keeps when the
// colour components are subsampled and a single row is asked for.
constexpr JDIMENSION kRowsPerRead = 8;

// Pixels of one output row to black or white, for the colour spaces asked for below.
void packJpegRow(std::span<std::uint8_t> out, const std::uint8_t* px, int width,
                 J_COLOR_SPACE space, bool invertedCMYK) {
    switch (space) {
        case JCS_GRAYSCALE:
            packGrey8(out, px, width);
            break;
        case JCS_CMYK:
            packRow(out, width, [px, invertedCMYK](int x) {
                const std::uint8_t* p = px + static_cast<std::size_t>(x) * 4;
                const auto ink = [invertedCMYK](std::uint8_t v) -> std::uint32_t {
                    return invertedCMYK ? 255U - v : v;
                };
                // Each colour is what the ink leaves of white, then what the black ink leaves.
                const std::uint32_t k = 65535 - ink(p[3]) * 257;
                const auto channel = [&](std::uint8_t v) {
                    return (65535 - ink(v) * 257) * k / 65535;
                };
                return blackOnPaper(channel(p[0]), channel(p[1]), channel(p[2]));
            });
            break;
        default:
            packRGBX8(out, px, width);
            break;
    }
}

bool readRows(Decompressor* d, Bitmap* bitmap, std::uint8_t* rows, std::size_t rowBytes) {
    std::jmp_buf jump;
    d->error.jump = &jump;
    if (setjmp(jump) != 0) {
        return false;
    }
    jpeg_start_decompress(&d->cinfo);
    const bool invertedCMYK = d->cinfo.saw_Adobe_marker != 0;
    const int width = static_cast<int>(d->cinfo.output_width);
    JSAMPROW pointers[kRowsPerRead];
    for (std::size_t i = 0; i < kRowsPerRead; ++i) {
        pointers[i] = rows + i * rowBytes;
    }
    while (d->cinfo.output_scanline < d->cinfo.output_height) {
        const int y = static_cast<int>(d->cinfo.output_scanline);
        const JDIMENSION got = jpeg_read_scanlines(&d->cinfo, pointers, kRowsPerRead);
        if (got == 0) {
            std::strncpy(d->error.message, "truncated data", sizeof d->error.message);
            return false;
        }
        for (JDIMENSION i = 0; i < got; ++i) {
            packJpegRow(bitmap->Row(y + static_cast<int>(i)), pointers[i], width,
                        d->cinfo.out_color_space, invertedCMYK);
        }
    }
    jpeg_finish_decompress(&d->cinfo);
    return true;
}

}  // namespace

Result<Bitmap> decodeJPEG(std::string_view data, std::uint64_t maxPixels) {
    Decompressor d;
    if (!readHeader(&d, reinterpret_cast<const unsigned char*>(data.data()), data.size())) {
        return Fail(std::string("JPEG: ") + d.error.message);
    }
    if (auto ok = checkImageSize("JPEG", d.cinfo.image_width, d.cinfo.image_height, maxPixels);
        !ok) {
        return tl::unexpected(ok.error());
    }
    if (d.coefficientBytes > static_cast<std::uint64_t>(kMaxJpegMemory)) {
        return Fail(fmt::format(
            "JPEG: progressive image of {} x {} pixels needs {} MiB, more than the {} MiB allowed",
            d.cinfo.image_width, d.cinfo.image_height, (d.coefficientBytes + (1 << 20) - 1) >> 20,
            kMaxJpegMemory >> 20));
    }
    switch (d.cinfo.jpeg_color_space) {
        case JCS_GRAYSCALE:
            d.cinfo.out_color_space = JCS_GRAYSCALE;
            break;
        case JCS_CMYK:
        case JCS_YCCK:
            d.cinfo.out_color_space = JCS_CMYK;
            break;
        default:
            // Four bytes a pixel: the same values as JCS_RGB, in words the converter vectorises.
            d.cinfo.out_color_space = JCS_EXT_RGBX;
            break;
    }
    Bitmap bitmap(static_cast<int>(d.cinfo.image_width), static_cast<int>(d.cinfo.image_height));
    const std::size_t rowBytes = std::size_t{d.cinfo.image_width} * 4;
    std::vector<std::uint8_t> rows(rowBytes * kRowsPerRead);
    if (!readRows(&d, &bitmap, rows.data(), rowBytes)) {
        return Fail(std::string("JPEG: ") + d.error.message);
    }
    return bitmap;
}

}  // namespace tb::zpl
