// TIFF through libtiff with an in-memory client. Plain 8- and 16-bit grey and RGB strips are
// read strip by strip with their full precision; every other layout (palettes, YCbCr,
// CMYK, tiles, 1-bit, …) goes through libtiff's RGBA reader a band of rows at a time.

#include <tiffio.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zpl/decode_private.hpp"

namespace tb::zpl {

namespace {

constexpr tmsize_t kMaxTiffAlloc = 256 << 20;
// Pixels per band of the RGBA reader.
constexpr std::uint64_t kBandPixels = 1 << 20;

struct Source {
    const char* data;
    std::size_t size;
    std::size_t at;
    std::string error;  // the first error libtiff reported
};

tmsize_t readTiff(thandle_t h, void* out, tmsize_t want) {
    auto* src = static_cast<Source*>(h);
    const std::size_t n =
        std::min(static_cast<std::size_t>(std::max<tmsize_t>(want, 0)), src->size - src->at);
    std::memcpy(out, src->data + src->at, n);
    src->at += n;
    return static_cast<tmsize_t>(n);
}

tmsize_t writeTiff(thandle_t /*h*/, void* /*in*/, tmsize_t /*n*/) { return 0; }

toff_t seekTiff(thandle_t h, toff_t off, int whence) {
    auto* src = static_cast<Source*>(h);
    std::uint64_t base = 0;
    if (whence == SEEK_CUR) {
        base = src->at;
    } else if (whence == SEEK_END) {
        base = src->size;
    }
    const std::uint64_t to = base + off;
    if (to < base || to > src->size) {
        return static_cast<toff_t>(-1);
    }
    src->at = static_cast<std::size_t>(to);
    return to;
}

int closeTiff(thandle_t /*h*/) { return 0; }
toff_t sizeTiff(thandle_t h) { return static_cast<Source*>(h)->size; }
int mapTiff(thandle_t /*h*/, void** /*base*/, toff_t* /*size*/) { return 0; }
void unmapTiff(thandle_t /*h*/, void* /*base*/, toff_t /*size*/) {}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
std::string formatTiff(const char* format, va_list args) {
    char text[256];
    std::vsnprintf(text, sizeof text, format, args);
    return text;
}
#pragma GCC diagnostic pop

int onTiffError(TIFF* /*tif*/, void* user, const char* /*module*/, const char* format,
                va_list args) {
    auto* src = static_cast<Source*>(user);
    if (src != nullptr && src->error.empty()) {
        src->error = formatTiff(format, args);
    }
    return 1;  // handled: nothing reaches stderr
}

// Most warnings are harmless (private tags, odd counts), but a tag that could not be read
// because the file is cut short comes as a warning too, and libtiff then reads the picture
// differently (a palette image without its colour map as grey).
int onTiffWarning(TIFF* /*tif*/, void* user, const char* /*module*/, const char* format,
                  va_list args) {
    auto* src = static_cast<Source*>(user);
    if (src != nullptr && src->error.empty()) {
        std::string text = formatTiff(format, args);
        std::string lower = text;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (lower.find("error") != std::string::npos ||
            lower.find("truncat") != std::string::npos) {
            src->error = std::move(text);
        }
    }
    return 1;
}

void silenceGlobalHandlers() {
    // Messages raised where no open options reach still go to the process-wide handlers.
    static std::once_flag once;
    std::call_once(once, [] {
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
    });
}

struct TiffClose {
    void operator()(TIFF* tif) const { TIFFClose(tif); }
};
struct OptionsFree {
    void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};

tl::unexpected<Error> tiffError(const Source& src, const char* fallback) {
    return Fail(std::string("TIFF: ") + (src.error.empty() ? fallback : src.error));
}

// Grey or RGB, 8 or 16 bits, optional alpha, samples interleaved, in strips.
struct Plain {
    bool ok = false;
    bool whiteIsZero = false;
    bool sixteen = false;
    int colours = 0;  // 1 grey, 3 RGB
    int samples = 0;
    bool alpha = false;
    bool premultiplied = false;
};

Plain plainLayout(TIFF* tif) {
    Plain p;
    std::uint16_t bits = 0, samples = 0, photometric = 0, planar = PLANARCONFIG_CONTIG,
                  format = SAMPLEFORMAT_UINT;
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
    if (TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric) != 1 || TIFFIsTiled(tif) != 0 ||
        (bits != 8 && bits != 16) || format != SAMPLEFORMAT_UINT ||
        (planar != PLANARCONFIG_CONTIG && samples > 1)) {
        return p;
    }
    if (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE) {
        p.colours = 1;
    } else if (photometric == PHOTOMETRIC_RGB) {
        p.colours = 3;
    } else {
        return p;
    }
    if (samples != p.colours && samples != p.colours + 1) {
        return p;
    }
    if (samples == p.colours + 1) {
        std::uint16_t count = 0;
        std::uint16_t* kinds = nullptr;
        if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &count, &kinds) == 1 && count >= 1) {
            p.alpha = kinds[0] == EXTRASAMPLE_ASSOCALPHA || kinds[0] == EXTRASAMPLE_UNASSALPHA;
            p.premultiplied = kinds[0] == EXTRASAMPLE_ASSOCALPHA;
        }
    }
    p.whiteIsZero = photometric == PHOTOMETRIC_MINISWHITE;
    p.sixteen = bits == 16;
    p.samples = samples;
    p.ok = true;
    return p;
}

template <class Sample>
void packPlain(std::span<std::uint8_t> out, const Sample* px, int width, const Plain& p) {
    constexpr std::uint32_t kScale = sizeof(Sample) == 1 ? 257 : 1;
    constexpr std::uint32_t kMax = sizeof(Sample) == 1 ? 255 : 65535;
    packRow(out, width, [&](int x) {
        const Sample* s = px + static_cast<std::size_t>(x) * static_cast<std::size_t>(p.samples);
        std::uint32_t r = s[0];
        std::uint32_t g = p.colours == 3 ? s[1] : r;
        std::uint32_t b = p.colours == 3 ? s[2] : r;
        if (p.whiteIsZero) {
            r = kMax - r;
            g = kMax - g;
            b = kMax - b;
        }
        const std::uint32_t a = p.alpha ? s[p.colours] : kMax;
        if (p.premultiplied) {
            return blackPremultiplied16(r * kScale, g * kScale, b * kScale, a * kScale);
        }
        return blackStraight16(r * kScale, g * kScale, b * kScale, a * kScale);
    });
}

// The fast converter of the common 8-bit layouts, or nullptr.
PackRow packerOf(const Plain& p) {
    if (p.sixteen || p.whiteIsZero || p.premultiplied) {
        return nullptr;
    }
    if (p.colours == 1) {
        return p.samples == 1 ? packGrey8 : (p.alpha ? packGreyAlpha8 : nullptr);
    }
    if (p.samples == 3) {
        return packRGB8;
    }
    return p.alpha ? packRGBA8 : packRGBX8;
}

// line is 2-byte aligned when the samples have 16 bits.
void packLine(std::span<std::uint8_t> out, const std::uint8_t* bytes, int width, const Plain& p,
              PackRow pack) {
    if (pack != nullptr) {
        pack(out, bytes, width);
    } else if (p.sixteen) {
        packPlain(out, reinterpret_cast<const std::uint16_t*>(bytes), width, p);
    } else {
        packPlain(out, bytes, width, p);
    }
}

// Strips up to this size are decoded whole, which spares libtiff a call per row; larger ones
// (a whole image in one strip) are read row by row to keep memory small.
constexpr std::uint64_t kMaxStripBuffer = 1 << 20;

Status readPlain(TIFF* tif, const Source& src, const Plain& p, Bitmap& bitmap) {
    const std::uint64_t lineSize = TIFFScanlineSize64(tif);
    const std::uint64_t need = static_cast<std::uint64_t>(bitmap.Width()) *
                               static_cast<std::uint64_t>(p.samples) * (p.sixteen ? 2 : 1);
    if (lineSize < need) {
        return tiffError(src, "damaged file");
    }
    const PackRow pack = packerOf(p);
    const auto height = static_cast<std::uint64_t>(bitmap.Height());
    std::uint32_t rowsPerStrip = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
    const std::uint64_t stripRows = std::min<std::uint64_t>(rowsPerStrip, height);
    const std::uint64_t stripSize = TIFFStripSize64(tif);
    // Lines of 16-bit samples hold an even number of bytes, so each one stays aligned.
    if (stripRows > 1 && stripSize <= kMaxStripBuffer && stripSize >= stripRows * lineSize) {
        std::vector<std::uint16_t> strip((stripSize + 1) / 2);
        const std::uint32_t strips = TIFFNumberOfStrips(tif);
        std::uint64_t y = 0;
        for (std::uint32_t s = 0; y < height; ++s) {
            const std::uint64_t rows = std::min(stripRows, height - y);
            const auto want = static_cast<tmsize_t>(rows * lineSize);
            if (s >= strips || TIFFReadEncodedStrip(tif, s, strip.data(), want) < want) {
                return tiffError(src, "damaged file");
            }
            for (std::uint64_t r = 0; r < rows; ++r) {
                packLine(bitmap.Row(static_cast<int>(y + r)),
                         reinterpret_cast<const std::uint8_t*>(strip.data()) + r * lineSize,
                         bitmap.Width(), p, pack);
            }
            y += rows;
        }
        return {};
    }
    std::vector<std::uint16_t> line((lineSize + 1) / 2);
    for (int y = 0; y < bitmap.Height(); ++y) {
        if (TIFFReadScanline(tif, line.data(), static_cast<std::uint32_t>(y), 0) < 0) {
            return tiffError(src, "damaged file");
        }
        packLine(bitmap.Row(y), reinterpret_cast<const std::uint8_t*>(line.data()), bitmap.Width(),
                 p, pack);
    }
    return {};
}

Status readRGBA(TIFF* tif, Source& src, Bitmap& bitmap) {
    char message[1024] = {};
    if (TIFFRGBAImageOK(tif, message) == 0) {
        return Fail(std::string("TIFF: ") + message);
    }
    TIFFRGBAImage img{};
    if (TIFFRGBAImageBegin(&img, tif, 0, message) == 0) {
        return Fail(std::string("TIFF: ") + message);
    }
    std::unique_ptr<TIFFRGBAImage, void (*)(TIFFRGBAImage*)> end(&img, TIFFRGBAImageEnd);
    // Rows in file order, as the scanline path reads them: the orientation tag is not applied.
    img.req_orientation = img.orientation;
    const auto width = static_cast<std::uint32_t>(bitmap.Width());
    const auto band = static_cast<int>(std::clamp<std::uint64_t>(kBandPixels / width, 1, 65535));
    std::vector<std::uint32_t> raster(static_cast<std::size_t>(width) *
                                      static_cast<std::size_t>(band));
    for (int y0 = 0; y0 < bitmap.Height(); y0 += band) {
        const int rows = std::min(band, bitmap.Height() - y0);
        img.row_offset = y0;
        img.col_offset = 0;
        if (TIFFRGBAImageGet(&img, raster.data(), width, static_cast<std::uint32_t>(rows)) == 0) {
            return tiffError(src, "damaged file");
        }
        for (int r = 0; r < rows; ++r) {
            const std::uint32_t* px = raster.data() + static_cast<std::size_t>(r) * width;
            // The reader hands back premultiplied 8-bit samples.
            packRow(bitmap.Row(y0 + r), bitmap.Width(), [px](int x) {
                const std::uint32_t v = px[x];
                return blackPremultiplied16(TIFFGetR(v) * 257, TIFFGetG(v) * 257, TIFFGetB(v) * 257,
                                            TIFFGetA(v) * 257);
            });
        }
    }
    return {};
}

}  // namespace

Result<Bitmap> decodeTIFF(std::string_view data, std::uint64_t maxPixels) {
    silenceGlobalHandlers();
    Source src{data.data(), data.size(), 0, {}};
    std::unique_ptr<TIFFOpenOptions, OptionsFree> options(TIFFOpenOptionsAlloc());
    if (!options) {
        return Fail("TIFF: out of memory");
    }
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), kMaxTiffAlloc);
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), onTiffError, &src);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), onTiffWarning, &src);
    // "m": never map the buffer as a file; the client functions serve every read.
    std::unique_ptr<TIFF, TiffClose> tif(TIFFClientOpenExt("image", "rm", &src, readTiff, writeTiff,
                                                           seekTiff, closeTiff, sizeTiff, mapTiff,
                                                           unmapTiff, options.get()));
    if (!tif) {
        return tiffError(src, "damaged file");
    }
    std::uint32_t width = 0, height = 0;
    TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height);
    if (auto ok = checkImageSize("TIFF", width, height, maxPixels); !ok) {
        return tl::unexpected(ok.error());
    }
    Bitmap bitmap(static_cast<int>(width), static_cast<int>(height));
    const Plain plain = plainLayout(tif.get());
    const Status read =
        plain.ok ? readPlain(tif.get(), src, plain, bitmap) : readRGBA(tif.get(), src, bitmap);
    if (!read) {
        return tl::unexpected(read.error());
    }
    // libtiff carries on past some damage (an unreadable colour map is dropped with an error
    // message and the picture read as grey); any error at all means the print would be wrong.
    if (!src.error.empty()) {
        return tiffError(src, "damaged file");
    }
    return bitmap;
}

}  // namespace tb::zpl
