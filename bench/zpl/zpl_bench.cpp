// Label rendering, stage by stage, on real label images, beside the floor: the same library
// decoding the same file into a full RGBA buffer and doing nothing else.
//
//   zpl_bench [--images=DIR] [Google Benchmark flags]
//
// Every file in DIR becomes one family of benchmarks named STAGE/FILE. A file name holding
// "-NNNdpi" is rendered on a 4 × 6 inch label at NNN dots per inch, others at 200. Stages:
//   floor      the decoding library alone, into a full RGBA buffer
//   decode_bw  our decoder: rows straight into the black-and-white raster
//   bw         black/white alone, from the floor's RGBA buffer
//   fit        inspection and trim, FitImage and CenterImage (on a copy of the raster)
//   encode     the label text with its compressed graphic field
//   total      the whole conversion, bytes to label text, as the server runs it
// The packing slip has its own: packlist/decode, packlist/generate.

#include <benchmark/benchmark.h>
#include <gif_lib.h>
#include <spng.h>
#include <tiffio.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "zpl/bitmap.hpp"
#include "zpl/decode.hpp"
#include "zpl/decode_private.hpp"
#include "zpl/image.hpp"
#include "zpl/packlist.hpp"
#include "zpl/zpl.hpp"

namespace {

namespace fs = std::filesystem;
using tb::zpl::Bitmap;

// A decoded image as the decoding library hands it over: 8-bit RGBA (16-bit for 16-bit PNG).
struct Rgba {
    int Width = 0;
    int Height = 0;
    bool Sixteen = false;
    std::vector<std::uint8_t> Pixels;
};

// Reads the whole file into a string. If its size can't be read, the result is empty; if the read
// comes up short, the tail stays zero bytes.
std::string readFile(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    std::string data(ec ? 0 : size, '\0');
    std::ifstream in(path, std::ios::binary);
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    return data;
}

// ---- the floor, one per format --------------------------------------------------------------

std::optional<Rgba> floorPNG(std::string_view data) {
    // The unique_ptr frees the context on every return path, including the three failure returns
    // below.
    std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), spng_ctx_free);
    spng_set_png_buffer(ctx.get(), data.data(), data.size());
    spng_ihdr ihdr{};
    if (spng_get_ihdr(ctx.get(), &ihdr) != 0) {
        return std::nullopt;
    }
    Rgba out;
    out.Width = static_cast<int>(ihdr.width);
    out.Height = static_cast<int>(ihdr.height);
    out.Sixteen = ihdr.bit_depth == 16;
    // A 16-bit PNG keeps its full depth as RGBA16, which is 8 bytes per pixel; any other PNG is
    // widened to RGBA8. SPNG_DECODE_TRNS turns a tRNS chunk into alpha.
    const int format = out.Sixteen ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8;
    std::size_t size = 0;
    // The library sizes the buffer for the chosen output format, so Pixels holds exactly width ×
    // height pixels with no row padding.
    if (spng_decoded_image_size(ctx.get(), format, &size) != 0) {
        return std::nullopt;
    }
    out.Pixels.resize(size);
    if (spng_decode_image(ctx.get(), out.Pixels.data(), size, format, SPNG_DECODE_TRNS) != 0) {
        return std::nullopt;
    }
    return out;
}

std::optional<Rgba> floorJPEG(std::string_view data) {
    // The header is read first only to learn the size. The buffer is then tightly packed RGBA:
    // pitch 0 means width × 4 bytes per row.
    std::unique_ptr<void, decltype(&tjDestroy)> tj(tjInitDecompress(), tjDestroy);
    auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    const unsigned long size = data.size();
    int width = 0;
    int height = 0;
    int subsampling = 0;
    int colorspace = 0;
    if (tjDecompressHeader3(tj.get(), bytes, size, &width, &height, &subsampling, &colorspace) !=
        0) {
        return std::nullopt;
    }
    Rgba out{width, height, false, {}};
    out.Pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    if (tjDecompress2(tj.get(), bytes, size, out.Pixels.data(), width, 0, height, TJPF_RGBA, 0) !=
        0) {
        return std::nullopt;
    }
    return out;
}

// An in-memory read cursor shared by the GIF and TIFF callbacks. At is kept within Data.size() by
// readGif, tiffRead and tiffSeek. Data is only a view, so the bytes must outlive the reader.
struct MemoryReader {
    std::string_view Data;
    std::size_t At = 0;
};

// Copies up to want bytes from the cursor and advances it. Near the end it returns fewer, and at
// the end 0.
int readGif(GifFileType* gif, GifByteType* out, int want) {
    auto* src = static_cast<MemoryReader*>(gif->UserData);
    const std::size_t n = std::min(static_cast<std::size_t>(want), src->Data.size() - src->At);
    std::memcpy(out, src->Data.data() + src->At, n);
    src->At += n;
    return static_cast<int>(n);
}

// Only the first frame is drawn, onto a buffer the size of the logical screen. Screen pixels
// outside the frame stay 0 in all four bytes, which is fully transparent.
std::optional<Rgba> floorGIF(std::string_view data) {
    MemoryReader src{data};
    int error = 0;
    std::unique_ptr<GifFileType, void (*)(GifFileType*)> gif(
        DGifOpen(&src, readGif, &error), [](GifFileType* g) { DGifCloseFile(g, nullptr); });
    if (!gif || DGifSlurp(gif.get()) != GIF_OK || gif->ImageCount < 1) {
        return std::nullopt;
    }
    const SavedImage& frame = gif->SavedImages[0];
    // The frame's own color map is preferred, with the global one as fallback. A frame with
    // neither is rejected.
    const ColorMapObject* map =
        frame.ImageDesc.ColorMap != nullptr ? frame.ImageDesc.ColorMap : gif->SColorMap;
    if (map == nullptr) {
        return std::nullopt;
    }
    GraphicsControlBlock gcb{};
    // Preset so that no palette index counts as transparent when the frame carries no graphic
    // control block.
    gcb.TransparentColor = NO_TRANSPARENT_COLOR;
    DGifSavedExtensionToGCB(gif.get(), 0, &gcb);
    Rgba out{gif->SWidth, gif->SHeight, false, {}};
    out.Pixels.assign(
        static_cast<std::size_t>(out.Width) * static_cast<std::size_t>(out.Height) * 4, 0);
    const GifImageDesc& d = frame.ImageDesc;
    // Both loops clip the frame twice: to its own width and height, and to the screen edge after
    // adding its Left/Top offset.
    for (int y = 0; y < d.Height && d.Top + y < out.Height; ++y) {
        for (int x = 0; x < d.Width && d.Left + x < out.Width; ++x) {
            const int index = frame.RasterBits[y * d.Width + x];
            std::uint8_t* px = &out.Pixels[(static_cast<std::size_t>(d.Top + y) *
                                                static_cast<std::size_t>(out.Width) +
                                            static_cast<std::size_t>(d.Left + x)) *
                                           4];
            // Transparent indexes and indexes past the end of the map are skipped, so those pixels
            // keep their zeroed value.
            if (index == gcb.TransparentColor || index >= map->ColorCount) {
                continue;
            }
            const GifColorType c = map->Colors[index];
            px[0] = c.Red;
            px[1] = c.Green;
            px[2] = c.Blue;
            px[3] = 255;
        }
    }
    return out;
}

// Reads a little-endian 32-bit value at offset at; the caller must ensure at + 4 ≤ d.size(). For
// example, the bytes 36 00 00 00 give 54.
std::uint32_t le32(std::string_view d, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        v |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(d[at + i])) << (8 * i);
    }
    return v;
}

// No library reads BMP, so the floor is the plainest full read of the uncompressed 8/24/32-bit
// forms the benchmark writes.
std::optional<Rgba> floorBMP(std::string_view d) {
    // 54 bytes is the 14-byte file header plus a 40-byte info header. Below that, the fixed
    // offsets read here would run past the data.
    if (d.size() < 54 || d.substr(0, 2) != "BM") {
        return std::nullopt;
    }
    // Fixed header offsets: 10 holds the pixel data start, 14 the info header size, 18 the width,
    // and 22 the signed height. The 16-bit bit count sits at 28.
    const std::uint32_t offset = le32(d, 10);
    const std::uint32_t headerSize = le32(d, 14);
    const auto width = static_cast<std::int32_t>(le32(d, 18));
    const auto rawHeight = static_cast<std::int32_t>(le32(d, 22));
    const unsigned bpp = static_cast<std::uint8_t>(d[28]) |
                         (static_cast<unsigned>(static_cast<std::uint8_t>(d[29])) << 8);
    if (width <= 0 || rawHeight == 0 || (bpp != 8 && bpp != 24 && bpp != 32)) {
        return std::nullopt;
    }
    // A positive height means rows are stored bottom to top; a negative one means top to bottom
    // with the magnitude as the height.
    const bool bottomUp = rawHeight > 0;
    const int height = bottomUp ? rawHeight : -rawHeight;
    // Rows are padded to a multiple of 4 bytes. For example, width 3 at 24 bpp gives 72 bits, and
    // (72 + 31) / 32 = 3 words, which is 12 bytes: 9 of pixels and 3 of padding.
    const std::size_t stride = ((static_cast<std::size_t>(width) * bpp + 31) / 32) * 4;
    if (offset + stride * static_cast<std::size_t>(height) > d.size()) {
        return std::nullopt;
    }
    // The palette follows directly after the 14-byte file header and the info header. Each entry
    // is 4 bytes, stored B, G, R, unused.
    const std::size_t palette = 14 + headerSize;
    // Plain 32-bit rows leave the fourth byte unused; only bit-field headers name an alpha mask.
    const bool withAlpha =
        d.size() >= 70 && le32(d, 30) == 3 && headerSize >= 56 && le32(d, 54 + 12) != 0;
    Rgba out{width, height, false, {}};
    out.Pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    for (int y = 0; y < height; ++y) {
        const auto* row = reinterpret_cast<const std::uint8_t*>(d.data()) + offset +
                          stride * static_cast<std::size_t>(bottomUp ? height - 1 - y : y);
        std::uint8_t* px =
            &out.Pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * 4];
        for (int x = 0; x < width; ++x, px += 4) {
            const std::uint8_t* s = nullptr;
            if (bpp == 8) {
                s = reinterpret_cast<const std::uint8_t*>(d.data()) + palette + 4 * row[x];
            } else {
                s = row + static_cast<std::size_t>(x) * (bpp / 8);
            }
            // Pixels and palette entries are stored blue first, so the bytes are swapped into R,
            // G, B order.
            px[0] = s[2];
            px[1] = s[1];
            px[2] = s[0];
            px[3] = bpp == 32 && withAlpha ? s[3] : 255;
        }
    }
    return out;
}

// libtiff client callbacks over a MemoryReader. The file is only read: write reports 0 bytes,
// close does nothing, and map returns 0, so libtiff reads through tiffRead.
tmsize_t tiffRead(thandle_t h, void* out, tmsize_t want) {
    auto* src = static_cast<MemoryReader*>(h);
    const std::size_t n = std::min(static_cast<std::size_t>(want), src->Data.size() - src->At);
    std::memcpy(out, src->Data.data() + src->At, n);
    src->At += n;
    return static_cast<tmsize_t>(n);
}
tmsize_t tiffWrite(thandle_t /*h*/, void* /*in*/, tmsize_t /*n*/) { return 0; }
toff_t tiffSeek(thandle_t h, toff_t off, int whence) {
    auto* src = static_cast<MemoryReader*>(h);
    const std::uint64_t base = whence == SEEK_CUR   ? src->At
                               : whence == SEEK_END ? src->Data.size()
                                                    : 0;
    // The target is clamped to the end of the data, so a seek past the end lands at the end
    // instead of leaving At out of range.
    src->At = static_cast<std::size_t>(std::min<std::uint64_t>(base + off, src->Data.size()));
    return src->At;
}
int tiffClose(thandle_t /*h*/) { return 0; }
toff_t tiffSize(thandle_t h) { return static_cast<MemoryReader*>(h)->Data.size(); }
int tiffMap(thandle_t /*h*/, void** /*base*/, toff_t* /*size*/) { return 0; }
void tiffUnmap(thandle_t /*h*/, void* /*base*/, toff_t /*size*/) {}

// libtiff's own whole-image RGBA reader.
std::optional<Rgba> floorTIFF(std::string_view data) {
    MemoryReader src{data};
    // Mode "rm" opens for reading with memory mapping turned off, in line with tiffMap declining
    // to map.
    std::unique_ptr<TIFF, decltype(&TIFFClose)> tif(
        TIFFClientOpen("bench", "rm", &src, tiffRead, tiffWrite, tiffSeek, tiffClose, tiffSize,
                       tiffMap, tiffUnmap),
        TIFFClose);
    if (!tif) {
        return std::nullopt;
    }
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // The return values are not checked, so a missing tag leaves that size at 0.
    TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height);
    Rgba out{static_cast<int>(width), static_cast<int>(height), false, {}};
    out.Pixels.resize(static_cast<std::size_t>(width) * height * 4);
    // ABGR words: in little-endian memory the bytes are R, G, B, A.
    if (TIFFReadRGBAImageOriented(tif.get(), width, height,
                                  reinterpret_cast<std::uint32_t*>(out.Pixels.data()),
                                  ORIENTATION_TOPLEFT, 0) == 0) {
        return std::nullopt;
    }
    return out;
}

// Dispatches on the detected format. Unknown, like any floor failure, yields nullopt, and
// registerImage then registers no floor or bw stage for the file.
std::optional<Rgba> floorDecode(std::string_view data) {
    switch (tb::zpl::DetectImageFormat(data)) {
        case tb::zpl::ImageFormat::PNG:
            return floorPNG(data);
        case tb::zpl::ImageFormat::JPEG:
            return floorJPEG(data);
        case tb::zpl::ImageFormat::GIF:
            return floorGIF(data);
        case tb::zpl::ImageFormat::BMP:
            return floorBMP(data);
        case tb::zpl::ImageFormat::TIFF:
            return floorTIFF(data);
        case tb::zpl::ImageFormat::Unknown:
            break;
    }
    return std::nullopt;
}

// Packs each row into the raster. The row start is width × 4 bytes (× 8 for 16-bit) times y, which
// relies on Pixels having no row padding; 16-bit rows are read as uint16 values.
Bitmap blackAndWhite(const Rgba& rgba) {
    Bitmap out(rgba.Width, rgba.Height);
    const std::size_t rowBytes = static_cast<std::size_t>(rgba.Width) * (rgba.Sixteen ? 8 : 4);
    for (int y = 0; y < rgba.Height; ++y) {
        const std::uint8_t* row = rgba.Pixels.data() + rowBytes * static_cast<std::size_t>(y);
        if (rgba.Sixteen) {
            tb::zpl::packRGBA16(out.Row(y), reinterpret_cast<const std::uint16_t*>(row),
                                rgba.Width);
        } else {
            tb::zpl::packRGBA8(out.Row(y), row, rgba.Width);
        }
    }
    return out;
}

// ---- the conversion stages --------------------------------------------------------------------

struct Image {
    // Shared through a shared_ptr by the stage lambdas, which run after registerImage has
    // returned.
    std::string Bytes;
    tb::zpl::ImageLabelOptions Options;
};

// Takes the bitmap by value, so the fit stage works on a fresh copy each iteration. Label size is
// inches × dpi, truncated: at 200 dpi a 4 × 6 inch label is 800 × 1200 dots. A trimmed image is
// kept only when its size passes FourXsixRatio. Otherwise the untrimmed one is fitted and then
// centered.
tb::zpl::ImageLabel fitted(Bitmap bitmap, const tb::zpl::ImageLabelOptions& o) {
    tb::zpl::ImageLabel label;
    label.Width = static_cast<int>(o.WidthInch * o.Dpi);
    label.Height = static_cast<int>(o.HeightInch * o.Dpi);
    if (tb::zpl::LooksLikeUPSImageLabel(bitmap)) {
        Bitmap cut = tb::zpl::TrimWhitespace(bitmap);
        if (tb::zpl::FourXsixRatio(cut.Width(), cut.Height())) {
            bitmap = std::move(cut);
        }
    }
    label.Image = std::move(bitmap);
    label.FitImage();
    label.CenterImage();
    return label;
}

void registerStage(const std::string& name, std::function<void(benchmark::State&)> run) {
    // Every image stage reports in milliseconds; the packing slip benchmarks use microseconds.
    benchmark::RegisterBenchmark(name.c_str(), std::move(run))->Unit(benchmark::kMillisecond);
}

void registerImage(const fs::path& path) {
    auto image = std::make_shared<Image>();
    image->Bytes = readFile(path);
    const std::string name = path.filename().string();
    std::smatch m;
    image->Options.Dpi = 200;
    // For example, "ship-300dpi.png" gives 300. Names without the pattern keep 200.
    if (std::regex_search(name, m, std::regex("-([0-9]+)dpi"))) {
        image->Options.Dpi = std::stoi(m[1]);
    }
    image->Options.WidthInch = 4;
    image->Options.HeightInch = 6;

    // Decoding once up front yields the raster and fitted label that later stages reuse. If our
    // decoder rejects the file, it gets no benchmarks at all, only a message on stderr.
    const auto decoded = tb::zpl::DecodeImage(image->Bytes);
    if (!decoded) {
        std::fprintf(stderr, "zpl_bench: %s: %s\n", name.c_str(), decoded.error().Message.c_str());
        return;
    }
    const Bitmap raster = *decoded;
    // Computed once and captured by value, so the encode stage times only the label text and never
    // decode or fit.
    const tb::zpl::ImageLabel label = fitted(raster, image->Options);
    const std::optional<Rgba> rgba = floorDecode(image->Bytes);
    if (rgba) {
        registerStage("floor/" + name, [image](benchmark::State& s) {
            for (auto _ : s) {
                benchmark::DoNotOptimize(floorDecode(image->Bytes));
            }
        });
        // The same rule on the same bytes must give the same raster, or the race is not fair.
        if (!(blackAndWhite(*rgba) == raster)) {
            std::fprintf(stderr, "zpl_bench: %s: black/white from RGBA differs from the decoder\n",
                         name.c_str());
        }
        // The optional is captured by value, so the lambda owns its own RGBA buffer after this
        // function returns.
        registerStage("bw/" + name, [rgba](benchmark::State& s) {
            for (auto _ : s) {
                benchmark::DoNotOptimize(blackAndWhite(*rgba));
            }
        });
    }
    registerStage("decode_bw/" + name, [image](benchmark::State& s) {
        for (auto _ : s) {
            benchmark::DoNotOptimize(tb::zpl::DecodeImage(image->Bytes));
        }
    });
    registerStage("fit/" + name, [image, raster](benchmark::State& s) {
        for (auto _ : s) {
            benchmark::DoNotOptimize(fitted(raster, image->Options));
        }
    });
    registerStage("encode/" + name, [label](benchmark::State& s) {
        for (auto _ : s) {
            benchmark::DoNotOptimize(label.ZPL());
        }
    });
    // The counters come from the last iteration, and out_bytes is 0 if that render failed. Width
    // and height come from the label fitted at registration, not from the timed render.
    registerStage("total/" + name, [image, label](benchmark::State& s) {
        std::size_t bytes = 0;
        for (auto _ : s) {
            auto zpl = tb::zpl::RenderImageLabel(image->Bytes, image->Options);
            bytes = zpl ? zpl->size() : 0;
            benchmark::DoNotOptimize(zpl);
        }
        s.counters["out_bytes"] = static_cast<double>(bytes);
        s.counters["width"] = static_cast<double>(label.Image->Width());
        s.counters["height"] = static_cast<double>(label.Image->Height());
    });
}

// ---- the packing slip
// -------------------------------------------------------------------------

// About what a web shop sends: two addresses, three fields, eight items, one long description.
std::string sampleOrder() {
    // Each item is a JSON object. Item 0, for example, is
    // {"Sku":"SKU-1000","Desc":"Mug","Price":3.250000,"Qty":1}, since std::to_string prints a
    // double with six decimals. Item 3 carries the long description.
    std::string items;
    for (int i = 0; i < 8; ++i) {
        items += (i > 0 ? "," : "") + std::string(R"({"Sku":"SKU-)") + std::to_string(1000 + i) +
                 R"(","Desc":")" + (i == 3 ? "Heavy duty packing tape, 48 mm x 66 m" : "Mug") +
                 R"(","Price":)" + std::to_string(3.25 * (i + 1)) + R"(,"Qty":)" +
                 std::to_string(i % 3 + 1) + "}";
    }
    return R"({"order_number":"SO-10042","date":"2024-03-05T14:22:31Z","user":"warehouse",
        "ship_date":"2024-03-06","shipping_cost":5.95,"tax":3.1,"discounts":2,
        "shipper_address":{"Name":"Tallow Goods","Addr1":"12 Mill Lane","Addr2":"Unit 4",
          "City":"Portland","State":"OR","Postcode":"97201"},
        "to_address":{"Name":"Alexandria Montgomery-Smith","Addr1":"1600 Main Street",
          "Addr2":"","City":"San Francisco","State":"CA","Postcode":"94107"},
        "custom_fields":[{"key":"Gift","value":"yes"},{"key":"Channel","value":"Web"},
          {"key":"Lot","value":"A7"}],
        "items":[)" +
           items + "]}";
}

void BM_PackListDecode(benchmark::State& s) {
    // The JSON is built outside the loop, so only decoding is timed.
    const std::string json = sampleOrder();
    for (auto _ : s) {
        benchmark::DoNotOptimize(tb::zpl::DecodePackList(json));
    }
}
BENCHMARK(BM_PackListDecode)->Name("packlist/decode")->Unit(benchmark::kMicrosecond);

void BM_PackListGenerate(benchmark::State& s) {
    // The slip is decoded once; only Generate is timed, and out_bytes holds the size from the last
    // iteration.
    const tb::zpl::PackList list = tb::zpl::DecodePackList(sampleOrder()).List;
    std::size_t bytes = 0;
    for (auto _ : s) {
        const std::string zpl = list.Generate();
        bytes = zpl.size();
        benchmark::DoNotOptimize(zpl);
    }
    s.counters["out_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PackListGenerate)->Name("packlist/generate")->Unit(benchmark::kMicrosecond);

}  // namespace

// The packing slip benchmarks are registered statically, so they run even without --images.
int main(int argc, char** argv) {
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // --images= is consumed here and left out of rest, so Google Benchmark never sees it. The
        // flag may be given more than once, and only regular files directly in the directory
        // count.
        if (arg.starts_with("--images=")) {
            std::vector<fs::path> files;
            for (const auto& entry : fs::directory_iterator(arg.substr(9))) {
                if (entry.is_regular_file()) {
                    files.push_back(entry.path());
                }
            }
            // Sorting fixes the registration order, and so the report order, whatever order the
            // directory listing returns.
            std::sort(files.begin(), files.end());
            for (const auto& f : files) {
                registerImage(f);
            }
        } else {
            rest.push_back(argv[i]);
        }
    }
    int count = static_cast<int>(rest.size());
    // rest still begins with argv[0], as Initialize expects. Any flag it does not recognise makes
    // the program exit with 2.
    benchmark::Initialize(&count, rest.data());
    if (benchmark::ReportUnrecognizedArguments(count, rest.data())) {
        return 2;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
