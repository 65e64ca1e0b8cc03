/*
 * Exercises image decoding and the bitmap operations beside it. Every fixture holds the same 45 x
 * 37 pattern in a different encoding, and the parameterised suite checks format detection, the
 * decoded rows against pattern.txt, refusal of truncated data and refusal under a pixel budget one
 * pixel short. Other tests patch single bytes of fixtures, or build tiny BMPs with smallBMP, to
 * reach particular header checks. blackStraight16, the per-pixel rule for black on white paper, is
 * tested directly.
 */
#include "zpl/decode.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "bitmap_text.hpp"
#include "zpl/decode_private.hpp"

namespace tb::zpl {
namespace {

using test::Fixture;
using test::FixtureRows;
using test::FromRows;
using test::ToRows;

struct FixtureCase {
    std::string File;
    ImageFormat Format;
};
// Prints only the file name, so a failing case is named readably in gtest output rather than shown
// as raw struct bytes.
void PrintTo(const FixtureCase& c, std::ostream* os) { *os << c.File; }

// Test names must be identifiers, so every character other than a letter or digit becomes '_':
// "pattern_cmyk.jpg" becomes "pattern_cmyk_jpg".
std::string caseName(const std::string& file) {
    std::string name;
    for (const char c : file) {
        name += std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
    }
    return name;
}

class DecodeImageTest : public ::testing::TestWithParam<FixtureCase> {};

// Every fixture shows the same pattern: a frame, a block, bars, a dark grey that prints and a
// light grey that does not, in whatever encoding the file uses.
TEST_P(DecodeImageTest, PrintsThePattern) {
    const std::string data = Fixture(GetParam().File);
    // An unreadable fixture comes back empty, and this stops the test there rather than letting it
    // fail later in decoding.
    ASSERT_FALSE(data.empty());
    EXPECT_EQ(DetectImageFormat(data), GetParam().Format);
    const auto bitmap = DecodeImage(data);
    ASSERT_TRUE(bitmap) << bitmap.error().Message;
    EXPECT_EQ(ToRows(*bitmap), FixtureRows("pattern.txt"));
}

TEST_P(DecodeImageTest, RefusesTruncatedData) {
    const std::string data = Fixture(GetParam().File);
    // Cuts the file at half, at three tenths and at 20 bytes, so it ends at different depths of
    // the file, down to near its start.
    for (const std::size_t keep : {data.size() / 2, data.size() * 3 / 10, std::size_t{20}}) {
        EXPECT_FALSE(DecodeImage(data.substr(0, keep))) << "first " << keep << " bytes";
    }
}

TEST_P(DecodeImageTest, RefusesImagesOverThePixelBudget) {
    // The pattern is 45 x 37, so a budget of 45 * 37 - 1 is exactly one pixel short and must still
    // refuse.
    const auto bitmap = DecodeImage(Fixture(GetParam().File), 45 * 37 - 1);
    ASSERT_FALSE(bitmap);
    EXPECT_THAT(bitmap.error().Message,
                ::testing::HasSubstr("image of 45 x 37 pixels is too large"));
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, DecodeImageTest,
    ::testing::Values(FixtureCase{"pattern.png", ImageFormat::PNG},
                      FixtureCase{"pattern_interlaced.png", ImageFormat::PNG},
                      FixtureCase{"pattern_transparent.png", ImageFormat::PNG},
                      FixtureCase{"pattern.jpg", ImageFormat::JPEG},
                      FixtureCase{"pattern_gray.jpg", ImageFormat::JPEG},
                      FixtureCase{"pattern_cmyk.jpg", ImageFormat::JPEG},
                      FixtureCase{"pattern_transparent.gif", ImageFormat::GIF},
                      FixtureCase{"pattern_bottom_up.bmp", ImageFormat::BMP},
                      FixtureCase{"pattern_4bit_top_down.bmp", ImageFormat::BMP},
                      FixtureCase{"pattern_565.bmp", ImageFormat::BMP},
                      FixtureCase{"pattern_1bit.bmp", ImageFormat::BMP},
                      FixtureCase{"pattern_alpha_top_down.bmp", ImageFormat::BMP},
                      FixtureCase{"pattern.tif", ImageFormat::TIFF},
                      FixtureCase{"pattern_16bit.tif", ImageFormat::TIFF},
                      FixtureCase{"pattern_palette.tif", ImageFormat::TIFF},
                      FixtureCase{"pattern_g4.tif", ImageFormat::TIFF}),
    [](const ::testing::TestParamInfo<FixtureCase>& p) { return caseName(p.param.File); });

TEST(DecodeImageTest, SixteenBitPNGKeepsItsPrecision) {
    // 32767 and 32768 fall into the same 8-bit level; only the 16-bit values tell them apart.
    const auto bitmap = DecodeImage(Fixture("grey16.png"));
    ASSERT_TRUE(bitmap) << bitmap.error().Message;
    // Four pixels alternating black and white only come out this way if the split between 32767
    // and 32768 is decided on the 16-bit values.
    EXPECT_EQ(ToRows(*bitmap), (std::vector<std::string>{"#.#."}));
}

TEST(DecodeImageTest, RefusesHugeDeclaredSizesBeforeReading) {
    // Each of these files declares 60000 x 60000 while holding far fewer bytes, so the exact
    // message shows the refusal came from the declared size and not from running out of data.
    for (const char* file : {"huge.png", "huge.jpg", "huge.gif", "huge.bmp", "huge.tif"}) {
        const auto bitmap = DecodeImage(Fixture(file));
        ASSERT_FALSE(bitmap) << file;
        EXPECT_THAT(bitmap.error().Message,
                    ::testing::HasSubstr("60000 x 60000 pixels is too large"))
            << file;
    }
}

// A grey JPEG declared 6000 x 6000 (36 M pixels, under the pixel limit): progressive, it would
// keep 72 MB of coefficients before the first row came out. Only the header is needed to refuse.
TEST(DecodeImageTest, RefusesProgressiveJpegsOverTheMemoryBudgetBeforeReading) {
    struct Case {
        char Marker;  // SOF0 baseline, SOF2 progressive
        std::uint16_t Side;
        bool OverBudget;
    };
    for (const Case& c :
         {Case{'\xc2', 6000, true}, Case{'\xc2', 2000, false}, Case{'\xc0', 6000, false}}) {
        std::string jpeg = Fixture("pattern_gray.jpg");
        const auto sof = jpeg.find("\xff\xc0");
        ASSERT_NE(sof, std::string::npos);
        jpeg[sof + 1] = c.Marker;
        // Writes Side big-endian into both dimension fields. In a JPEG frame header they follow
        // the marker, the two-byte length and the one-byte precision, at offsets 5 and 7 from the
        // 0xFF.
        for (const std::size_t at : {sof + 5, sof + 7}) {
            jpeg[at] = static_cast<char>(c.Side >> 8);
            jpeg[at + 1] = static_cast<char>(c.Side & 0xff);
        }
        const auto bitmap = DecodeImage(jpeg);
        ASSERT_FALSE(bitmap) << c.Side;  // the data is that of a far smaller image
        // Every case fails, but only the progressive 6000 case must give this message. 72 MB is
        // about 69 MiB, over 64. At 2000 the image is a ninth as large, and a baseline image is
        // not held to this budget.
        EXPECT_EQ(bitmap.error().Message ==
                      "JPEG: progressive image of 6000 x 6000 pixels needs 69 MiB, more than the "
                      "64 MiB allowed",
                  c.OverBudget)
            << int{c.Marker} << " " << c.Side << ": " << bitmap.error().Message;
    }
}

TEST(DecodeImageTest, RefusesCorruptAndForeignData) {
    std::string png = Fixture("pattern.png");
    // Damages the middle of each file and leaves its start untouched, so both are still detected
    // as their format and must fail inside decoding.
    png[png.size() / 2] = static_cast<char>(png[png.size() / 2] ^ 0x55);
    std::string jpeg = Fixture("pattern.jpg");
    jpeg.replace(jpeg.size() / 2, 64, 64, '\xff');
    const std::vector<std::pair<std::string, std::string>> inputs = {
        {"flipped PNG byte", png},
        {"JPEG with a run of marker bytes", jpeg},
        {"empty", ""},
        {"text", "^XA^FDhello^FS^XZ"},
        {"BMP signature only", "BM"},
        {"GIF signature only", "GIF89a"},
        {"TIFF signature only", std::string("II*\0", 4)},
    };
    for (const auto& [name, data] : inputs) {
        EXPECT_FALSE(DecodeImage(data)) << name;
    }
    // Only here is the message checked exactly: the input begins with no signature the detector
    // knows.
    EXPECT_EQ(DecodeImage("%PDF-1.4").error().Message, "unknown image format");
}

TEST(DecodeImageTest, BMPRefusesCompressionItCannotRead) {
    std::string bmp = Fixture("pattern_bottom_up.bmp");
    // Offset 14 skips the BMP file header, and 16 bytes into the 40-byte info header lies the
    // compression field.
    bmp[14 + 16] = 1;  // RLE8
    const auto bitmap = DecodeImage(bmp);
    ASSERT_FALSE(bitmap);
    EXPECT_EQ(bitmap.error().Message, "BMP: unsupported compression 1");
}

struct ShadeCase {
    std::string Name;
    std::uint32_t R, G, B, A;  // straight 16-bit
    bool Black;
};
void PrintTo(const ShadeCase& c, std::ostream* os) { *os << c.Name; }

class BlackStraight16Test : public ::testing::TestWithParam<ShadeCase> {};

TEST_P(BlackStraight16Test, MatchesNearerOfBlackAndWhiteOnWhitePaper) {
    const ShadeCase& c = GetParam();
    EXPECT_EQ(blackStraight16(c.R, c.G, c.B, c.A), c.Black);
}

// Multiplying by 257 widens an 8-bit level to 16 bits (255 becomes 65535). Pure red counts as
// black while yellow does not. With alpha, fully transparent black is paper, and the opacity split
// lies between 30000 and 32768.
INSTANTIATE_TEST_SUITE_P(
    Cases, BlackStraight16Test,
    ::testing::Values(ShadeCase{"Grey127", 127 * 257, 127 * 257, 127 * 257, 65535, true},
                      ShadeCase{"Grey128", 128 * 257, 128 * 257, 128 * 257, 65535, false},
                      ShadeCase{"Exact32767", 32767, 32767, 32767, 65535, true},
                      ShadeCase{"Exact32768", 32768, 32768, 32768, 65535, false},
                      ShadeCase{"PureRed", 65535, 0, 0, 65535, true},
                      ShadeCase{"Yellow", 65535, 65535, 0, 65535, false},
                      ShadeCase{"TransparentBlackIsPaper", 0, 0, 0, 0, false},
                      ShadeCase{"HalfTransparentBlack", 0, 0, 0, 32768, true},
                      ShadeCase{"MostlyTransparentBlack", 0, 0, 0, 30000, false},
                      ShadeCase{"MostlyOpaqueBlack", 0, 0, 0, 40000, true}),
    [](const ::testing::TestParamInfo<ShadeCase>& p) { return p.param.Name; });

TEST(BitmapTest, CropAcrossByteBoundaryClearsPadding) {
    const Bitmap src = FromRows({"..########..", "...#....#..."});
    // The arguments are a start and an exclusive end, here columns 3 to 8, six black pixels. They
    // pack from the high bit, so the first byte is 0xFC with its two padding bits clear.
    const Bitmap cut = Crop(src, 3, 0, 9, 2);
    EXPECT_EQ(ToRows(cut), (std::vector<std::string>{"######", "#....#"}));
    EXPECT_EQ(cut.Row(0)[0], 0xFC) << "bits beyond the width stay 0";
    // A start equal to the end gives an empty bitmap. A rectangle starting above and left of the
    // source is clipped to it, leaving the 2 x 1 corner.
    EXPECT_TRUE(Crop(src, 5, 1, 5, 2).Empty());
    EXPECT_EQ(ToRows(Crop(src, -4, -4, 2, 1)), (std::vector<std::string>{".."}));
}

TEST(BitmapTest, RotateMatchesPixelByPixelTurn) {
    // Random pixels, about a third black, on sizes at and either side of multiples of 8, 16, 64
    // and 128, with non-square shapes in both orientations.
    std::mt19937 rng(5);
    for (const auto& [w, h] : std::vector<std::pair<int, int>>{{1, 1},
                                                               {8, 8},
                                                               {7, 9},
                                                               {9, 7},
                                                               {16, 3},
                                                               {3, 16},
                                                               {17, 33},
                                                               {64, 65},
                                                               {100, 13},
                                                               {128, 16},
                                                               {129, 17},
                                                               {200, 37},
                                                               {37, 200},
                                                               {255, 250}}) {
        Bitmap src(w, h);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                src.Set(x, y, rng() % 3 == 0);
            }
        }
        Bitmap want(h, w);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                // The reference turn puts source (x, y) at column h - 1 - y of row x. For a 7 x 9
                // source, the top-left pixel lands at (8, 0), the top-right corner of the 9 x 7
                // result.
                want.Set(h - 1 - y, x, src.Black(x, y));
            }
        }
        EXPECT_EQ(RotateClockwise(src), want) << w << " x " << h;
    }
}

TEST(BitmapTest, RotateFourTimesIsIdentity) {
    const Bitmap src = FromRows({"#.......#..", ".##......#.", "....#.....#"});
    // The 11 x 3 image swaps width and height at each turn, so four turns must restore both the
    // size and every pixel.
    EXPECT_EQ(RotateClockwise(RotateClockwise(RotateClockwise(RotateClockwise(src)))), src);
}

TEST(BitmapTest, ResizeSamplesUnderPixelCentres) {
    // Each output pixel reads the source pixel under its centre. For 3 to 2 the centres fall at
    // 0.75 and 2.25, which are columns 0 and 2, so "#.#" gives "##" and "#.." gives "#.". Doubling
    // copies each pixel into a 2 x 2 block.
    EXPECT_EQ(ToRows(Resize(FromRows({"#.#"}), 2, 1)), (std::vector<std::string>{"##"}));
    EXPECT_EQ(ToRows(Resize(FromRows({"#.."}), 2, 1)), (std::vector<std::string>{"#."}));
    EXPECT_EQ(ToRows(Resize(FromRows({"#.", ".#"}), 4, 4)),
              (std::vector<std::string>{"##..", "##..", "..##", "..##"}));
    // A zero target width gives an empty bitmap whatever the height.
    EXPECT_TRUE(Resize(FromRows({"#"}), 0, 3).Empty());
}

}  // namespace
}  // namespace tb::zpl

namespace tb::zpl {
namespace {

// A BMP of one row with a 40-byte header, masks after it for BITFIELDS, then the palette.
std::string smallBMP(std::uint16_t bpp, std::uint32_t compression, int width,
                     const std::vector<std::uint32_t>& masks, const std::string& palette,
                     const std::string& row) {
    // Writes v little-endian in the given number of bytes, as every BMP header field is stored.
    const auto le = [](std::uint32_t v, int bytes) {
        std::string s;
        for (int i = 0; i < bytes; ++i) {
            s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        }
        return s;
    };
    std::string extra;
    for (const std::uint32_t m : masks) {
        extra += le(m, 4);
    }
    // BMP rows are padded to a multiple of four bytes: a two-byte row gets two zeros, and a
    // four-byte row gets none.
    std::string padded = row + std::string((4 - row.size() % 4) % 4, '\0');
    // Pixel data starts after the 14-byte file header, the 40-byte info header, any masks and the
    // palette.
    const auto offset = static_cast<std::uint32_t>(14 + 40 + extra.size() + palette.size());
    // Fields in order: signature, file size, reserved, data offset, header size, width, height 1,
    // planes 1, bits per pixel, compression, image size, two resolutions, colours used (one per
    // four palette bytes) and important colours.
    return "BM" + le(offset + static_cast<std::uint32_t>(padded.size()), 4) + le(0, 4) +
           le(offset, 4) + le(40, 4) + le(static_cast<std::uint32_t>(width), 4) + le(1, 4) +
           le(1, 2) + le(bpp, 2) + le(compression, 4) + le(0, 4) + le(0, 4) + le(0, 4) +
           le(static_cast<std::uint32_t>(palette.size() / 4), 4) + le(0, 4) + extra + palette +
           padded;
}

struct BMPCase {
    std::string Name;
    std::string Data;
    std::string Want;  // "" for refused
};
void PrintTo(const BMPCase& c, std::ostream* os) { *os << c.Name; }

class DecodeBMPTest : public ::testing::TestWithParam<BMPCase> {};

TEST_P(DecodeBMPTest, ReadsOrRefuses) {
    const auto bitmap = DecodeImage(GetParam().Data);
    if (GetParam().Want.empty()) {
        EXPECT_FALSE(bitmap);
        return;
    }
    ASSERT_TRUE(bitmap) << bitmap.error().Message;
    EXPECT_EQ(ToRows(*bitmap), (std::vector<std::string>{GetParam().Want}));
}

const std::string kBlackWhite = std::string("\0\0\0\0\xff\xff\xff\0", 8);
const std::string kBlackWhiteGrey = kBlackWhite + std::string("\x70\x70\x70\0", 4);

// Compression 0 is uncompressed, 3 takes the three masks after the header, and 2 is RLE4. The
// refused cases cover masks that are not one contiguous run, a zero colour mask, run-length data
// and a zero width.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeBMPTest,
    ::testing::Values(
        BMPCase{"TwoBitPaletted", smallBMP(2, 0, 5, {}, kBlackWhiteGrey, "\x19\x40"), "#.#.."},
        BMPCase{"IndexOutsidePalettePrints", smallBMP(8, 0, 2, {}, kBlackWhite, "\x05\x01"), "#."},
        BMPCase{"TenBitChannels",
                smallBMP(32, 3, 2, {0x3FF00000, 0x000FFC00, 0x000003FF}, "",
                         std::string("\0\0\0\0\xff\xff\xff\x3f", 8)),
                "#."},
        BMPCase{"FullWidthMask",
                smallBMP(32, 3, 2, {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}, "",
                         std::string("\xff\xff\xff\x7f\xff\xff\xff\xff", 8)),
                "#."},
        BMPCase{"NonContiguousMask", smallBMP(16, 3, 1, {0xF00F, 0x0F00, 0x00F0}, "", "\0\0"), ""},
        BMPCase{"MissingColourMask", smallBMP(16, 3, 1, {0, 0x0F00, 0x00F0}, "", "\0\0"), ""},
        BMPCase{"RLE4", smallBMP(4, 2, 1, {}, kBlackWhite, "\0"), ""},
        BMPCase{"ZeroWidth", smallBMP(24, 0, 0, {}, "", ""), ""}),
    [](const ::testing::TestParamInfo<BMPCase>& p) { return p.param.Name; });

TEST(DecodeBMPTest, RefusesPixelDataInsideHeader) {
    std::string bmp = smallBMP(24, 0, 1, {}, "", std::string(3, '\0'));
    bmp[10] = 20;  // pixel data offset pointing into the header
    // The two headers take 54 bytes, so an offset of 20 points inside them.
    const auto bitmap = DecodeImage(bmp);
    ASSERT_FALSE(bitmap);
    EXPECT_EQ(bitmap.error().Message, "BMP: pixel data overlaps the header");
}

}  // namespace
}  // namespace tb::zpl
