// GIF, first frame only, through giflib's record-by-record API: one line buffer, later frames
// never read.

#include <gif_lib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "zpl/decode_private.hpp"

namespace tb::zpl {

namespace {

// Cursor over the in-memory file that readGif advances; at stays within 0..size.
struct Source {
    const char* data;
    std::size_t size;
    std::size_t at;
};

// Copies at most want bytes and fewer near the end of the data, so a truncated file yields a short
// count. A negative want copies nothing.
int readGif(GifFileType* gif, GifByteType* out, int want) {
    auto* src = static_cast<Source*>(gif->UserData);
    const std::size_t n =
        std::min(static_cast<std::size_t>(std::max(want, 0)), src->size - src->at);
    std::memcpy(out, src->data + src->at, n);
    src->at += n;
    return static_cast<int>(n);
}

// Deleter for the unique_ptr; the close error code is dropped because only decode errors are
// reported.
struct GifClose {
    void operator()(GifFileType* gif) const {
        int error = 0;
        DGifCloseFile(gif, &error);
    }
};

// Falls back to a fixed text when giflib has no message for the code.
tl::unexpected<Error> gifError(int code) {
    const char* text = GifErrorString(code);
    return Fail(std::string("GIF: ") + (text != nullptr ? text : "damaged file"));
}

// Row order of an interlaced frame: rows 0, 8, 16, …, then 4, 12, …, then 2, 6, …, then 1, 3, ….
int interlacedRow(int line, int height) {
    constexpr int kStart[4] = {0, 4, 2, 1};
    constexpr int kStep[4] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
        const int rows =
            height > kStart[pass] ? (height - kStart[pass] + kStep[pass] - 1) / kStep[pass] : 0;
        if (line < rows) {
            return kStart[pass] + line * kStep[pass];
        }
        line -= rows;
    }
    return -1;
}

}  // namespace

Result<Bitmap> decodeGIF(std::string_view data, std::uint64_t maxPixels) {
    Source src{data.data(), data.size(), 0};
    int error = 0;
    // src is declared first so it outlives gif, whose reads go through readGif.
    std::unique_ptr<GifFileType, GifClose> gif(DGifOpen(&src, readGif, &error));
    if (!gif) {
        return gifError(error);
    }
    // Colour index treated as paper; each graphics control block seen before the image overwrites
    // it.
    int transparent = -1;
    for (;;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) {
            return gifError(gif->Error);
        }
        if (type == TERMINATE_RECORD_TYPE) {
            return Fail("GIF: no image in file");
        }
        if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* block = nullptr;
            if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) {
                return gifError(gif->Error);
            }
            // block[0] is the sub-block length, and a graphics control block needs at least 4
            // bytes.
            if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4) {
                GraphicsControlBlock gcb{};
                if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK) {
                    transparent = gcb.TransparentColor;
                }
            }
            // The remaining sub-blocks must be drained so the next record type is read at a record
            // boundary.
            while (block != nullptr) {
                if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) {
                    return gifError(gif->Error);
                }
            }
            continue;
        }
        if (type == IMAGE_DESC_RECORD_TYPE) {
            break;
        }
    }
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) {
        return gifError(gif->Error);
    }
    const GifImageDesc& frame = gif->Image;
    // The frame keeps its place: the canvas reaches from the origin to the frame's far corner,
    // and what the frame leaves uncovered stays white paper.
    const auto right =
        static_cast<std::uint64_t>(frame.Left) + static_cast<std::uint64_t>(frame.Width);
    const auto bottom =
        static_cast<std::uint64_t>(frame.Top) + static_cast<std::uint64_t>(frame.Height);
    if (frame.Width <= 0 || frame.Height <= 0) {
        return Fail("GIF: image has no pixels");
    }
    // The size check covers the whole canvas including the frame offset, not the frame alone.
    if (auto ok = checkImageSize("GIF", right, bottom, maxPixels); !ok) {
        return tl::unexpected(ok.error());
    }
    // A local colour table takes precedence over the global one.
    const ColorMapObject* colours = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
    if (colours == nullptr) {
        return Fail("GIF: no colour table");
    }
    // 0 white, 1 black, 2 an index outside the colour table.
    std::array<std::uint8_t, 256> shade{};
    // Indexes at or beyond ColorCount keep shade 2 and later fail the decode.
    shade.fill(2);
    for (int i = 0; i < std::min(colours->ColorCount, 256); ++i) {
        const GifColorType c = colours->Colors[i];
        // Example: colour (200, 100, 80) sums to 380 <= 382, so it is black; the transparent index
        // is always white.
        shade[static_cast<std::size_t>(i)] =
            i == transparent ? 0 : (std::uint32_t{c.Red} + c.Green + c.Blue <= kBlackSum8 ? 1 : 0);
    }

    Bitmap bitmap(static_cast<int>(right), static_cast<int>(bottom));
    std::vector<GifPixelType> line(static_cast<std::size_t>(frame.Width));
    Bitmap strip(frame.Width, 1);
    for (int i = 0; i < frame.Height; ++i) {
        if (DGifGetLine(gif.get(), line.data(), frame.Width) == GIF_ERROR) {
            return gifError(gif->Error);
        }
        const int y = frame.Top + (frame.Interlace ? interlacedRow(i, frame.Height) : i);
        unsigned outside = 0;
        // With no left offset, packed bytes go straight into the canvas row. Otherwise the frame
        // row is packed into strip, because a shifted x would not fall on byte boundaries.
        packChunks(frame.Left == 0 ? bitmap.Row(y) : strip.Row(0), frame.Width,
                   [&](std::uint8_t* mask, int x0, int n) {
                       const GifPixelType* px = line.data() + x0;
                       for (int k = 0; k < n; ++k) {
                           const std::uint8_t s = shade[px[k]];
                           mask[k] = static_cast<std::uint8_t>(s & 1U);
                           // Bit 1 of outside is set by any pixel with shade 2.
                           outside |= s;
                       }
                   });
        if ((outside & 2U) != 0) {
            return Fail("GIF: pixel outside the colour table");
        }
        // Only black pixels are copied, so the canvas keeps white wherever the frame is white.
        if (frame.Left != 0) {
            for (int x = 0; x < frame.Width; ++x) {
                if (strip.Black(x, 0)) {
                    bitmap.Set(frame.Left + x, y, true);
                }
            }
        }
    }
    return bitmap;
}

}  // namespace tb::zpl
