/*
 * Exercises ImageLabel end to end: FitImage and CenterImage size and place a bitmap on a label
 * measured in dots, ZPL writes it as a ^FO origin plus a ^GFA graphic field, NewImageLabel decodes
 * image bytes and turns inches and dpi into dots, and RenderImageLabel runs the whole conversion
 * and returns either text or an error. Placement tests call FitImage before CenterImage, because
 * centring uses the fitted size. Across the cases, the spare space is halved and a half dot is
 * rounded up. The last test runs many conversions at once to check that waiting for a slot never
 * mixes up outcomes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "bitmap_text.hpp"
#include "support/capture_sink.hpp"
#include "zpl/image.hpp"
#include "zpl/zpl.hpp"

namespace tb::zpl {
namespace {

using test::FromRows;
using test::ToRows;

struct FitCase {
    std::string Name;
    int LabelWidth;
    int LabelHeight;
    int ImageWidth;
    int ImageHeight;
    int WantWidth;
    int WantHeight;
    Position WantPosition;
};
void PrintTo(const FitCase& c, std::ostream* os) { *os << c.Name; }

class FitImageTest : public ::testing::TestWithParam<FitCase> {};

TEST_P(FitImageTest, SizesAndCentres) {
    const FitCase& c = GetParam();
    // StartingPosition is left default; FitImage and CenterImage fill in the size and origin.
    ImageLabel label{{}, Bitmap(c.ImageWidth, c.ImageHeight), c.LabelWidth, c.LabelHeight};
    label.FitImage();
    label.CenterImage();
    ASSERT_TRUE(label.Image);
    EXPECT_EQ(label.Image->Width(), c.WantWidth);
    EXPECT_EQ(label.Image->Height(), c.WantHeight);
    EXPECT_EQ(label.StartingPosition, c.WantPosition);
}

// LandscapeRotatesThenShrinks: 1400 x 800 turns to 800 x 1400, which is too tall, so it is scaled
// by 1200/1400 to 685 x 1200; the 115 spare dots across give x = 58. TallThin: 10 x 5000 scaled by
// 1200/5000 is 2.4 wide, kept as 2, at (800 - 2)/2 = 399. With a 0 x 0 label only the rotation
// happens, so 50 x 100 centres at (-25, -50).
INSTANTIATE_TEST_SUITE_P(
    Cases, FitImageTest,
    ::testing::Values(
        // Full-size label images keep their size: no shrinking to a fixed 800 x 1200.
        FitCase{"FullSize203Dpi", 812, 1218, 812, 1218, 812, 1218, {0, 0}},
        FitCase{"FullSize200Dpi", 800, 1200, 800, 1200, 800, 1200, {0, 0}},
        FitCase{"FullSize300Dpi", 1200, 1800, 1200, 1800, 1200, 1800, {0, 0}},
        FitCase{"LargerTwoByThreeShrinks", 800, 1200, 1600, 2400, 800, 1200, {0, 0}},
        // Aspect ratio kept: a square is not stretched.
        FitCase{"SquareShrinksToWidth", 800, 1200, 1300, 1300, 800, 800, {0, 200}},
        FitCase{"TallThinShrinksToHeight", 800, 1200, 10, 5000, 2, 1200, {399, 0}},
        FitCase{"LandscapeRotatesThenFits", 800, 1200, 1000, 600, 600, 1000, {100, 100}},
        FitCase{"LandscapeRotatesThenShrinks", 800, 1200, 1400, 800, 685, 1200, {58, 0}},
        FitCase{"SmallLandscapeUntouched", 101, 51, 100, 50, 100, 50, {0, 0}},
        FitCase{"SmallImageNeverEnlarged", 800, 1200, 20, 4, 20, 4, {390, 598}},
        FitCase{"ShrinksNeverBelowOneDot", 800, 1200, 1, 60000, 1, 1200, {400, 0}},
        FitCase{"ZeroLabelOnlyRotates", 0, 0, 100, 50, 50, 100, {-25, -50}},
        FitCase{"NegativeLabelOnlyRotates", -200, 1200, 30, 40, 30, 40, {-115, 580}}),
    [](const ::testing::TestParamInfo<FitCase>& p) { return p.param.Name; });

TEST(FitImageTest, RotatesClockwiseAndSamplesPixelCentres) {
    // 3 x 2 landscape on a 2 x 2 label: rotated to 2 x 3 (bottom-left pixel first), then
    // resampled to 1 x 2, whose pixels take the source pixels under their centres.
    ImageLabel label{{}, FromRows({"#..", "..#"}), 2, 2};
    label.FitImage();
    ASSERT_TRUE(label.Image);
    EXPECT_EQ(ToRows(*label.Image), (std::vector<std::string>{"#", "."}));
    // Clockwise means source column x becomes row x read from the bottom up, so the top-left dot
    // lands top-right.
    const Bitmap rotated = RotateClockwise(FromRows({"#..", "..#"}));
    EXPECT_EQ(ToRows(rotated), (std::vector<std::string>{".#", "..", "#."}));
}

TEST(FitImageTest, ResampledImageKeepsContent) {
    ImageLabel label{{}, FromRows({"##..", "##..", "..##", "..##"}), 2, 2};
    label.FitImage();
    ASSERT_TRUE(label.Image);
    EXPECT_EQ(ToRows(*label.Image), (std::vector<std::string>{"#.", ".#"}));
}

// The 20 x 4 bitmap fits the 812 x 1218 label unscaled and is centred at ((812 - 20)/2, (1218 -
// 4)/2) = (396, 607); each 20-dot row needs 3 bytes, so 4 rows total 12.
TEST(ImageLabelTest, ZPLOfTheTwentyByFourExample) {
    ImageLabel label{{},
                     FromRows({std::string(20, '.'), std::string(12, '#') + std::string(8, '.'),
                               std::string(12, '#') + std::string(8, '.'), std::string(20, '#')}),
                     812,
                     1218};
    label.FitImage();
    label.CenterImage();
    EXPECT_EQ(label.ZPL(), "^XA\n^FO396,607\n^GFA,12,12,3,,IF,:KF,\n^FS\n^XZ\n");
}

TEST(ImageLabelTest, ZPLCountsBytesOfPartialLastByte) {
    // Without FitImage or CenterImage the given origin prints as is; an 801-dot row needs 101
    // bytes, the last holding one dot, so 1200 rows total 121200.
    ImageLabel label{{-3, 7}, Bitmap(801, 1200), 0, 0};
    const std::string zpl = label.ZPL();
    EXPECT_THAT(zpl, ::testing::StartsWith("^XA\n^FO-3,7\n^GFA,121200,121200,101,,:"));
}

struct SizeCase {
    std::string Name;
    double WidthInch;
    double HeightInch;
    int Dpi;
    int WantWidth;
    int WantHeight;
};
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.Name; }

class NewImageLabelTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(NewImageLabelTest, LabelSizeInDots) {
    const SizeCase& c = GetParam();
    const ImageLabel label =
        NewImageLabel(test::Fixture("pattern.png"), c.WidthInch, c.HeightInch, c.Dpi);
    ASSERT_TRUE(label.Image);
    EXPECT_EQ(label.Width, c.WantWidth);
    EXPECT_EQ(label.Height, c.WantHeight);
    EXPECT_EQ(label.StartingPosition, (Position{0, 0}));
}

constexpr int kMaxInt = std::numeric_limits<int>::max();
// 4 x 203 = 812 and 6 x 203 = 1218. A zero width or height gives 4 x 6 at the given dpi, and with
// zero dpi that is 800 x 1200. 2.5 x 203 = 507.5 truncates to 507, a negative size stays negative,
// overflow clamps to the int maximum and NaN gives 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, NewImageLabelTest,
    ::testing::Values(SizeCase{"FourBySixAt203", 4, 6, 203, 812, 1218},
                      SizeCase{"AllDefaults", 0, 0, 0, 800, 1200},
                      SizeCase{"ZeroWidthGivesFourBySixBoth", 0, 3, 300, 1200, 1800},
                      SizeCase{"ZeroHeightGivesFourBySixBoth", 2, 0, 0, 800, 1200},
                      SizeCase{"TruncatedTowardZero", 2.5, 6, 203, 507, 1218},
                      SizeCase{"NegativeStands", -2.5, 6, 203, -507, 1218},
                      SizeCase{"HugeClamped", 1e30, 6, 300, kMaxInt, 1800},
                      SizeCase{"NaNIsZeroDots", std::nan(""), 6, 300, 0, 1800}),
    [](const ::testing::TestParamInfo<SizeCase>& p) { return p.param.Name; });

TEST(NewImageLabelTest, UndecodableBytesLogAndGiveEmptyLabel) {
    tb::test::ScopedLogCapture capture;
    const ImageLabel label = NewImageLabel("BM not really a bitmap", 4, 6, 203);
    EXPECT_FALSE(label.Image);
    EXPECT_EQ(label.Width, 0);
    EXPECT_EQ(label.Height, 0);
    EXPECT_EQ(capture->Messages(), (std::vector<std::string>{"Unable to decode uploaded image"}));
}

// Transparent pixels count as paper, so both files give identical ZPL.
TEST(RenderImageLabelTest, TransparentBackgroundPrintsWhite) {
    const auto zpl = RenderImageLabel(test::Fixture("pattern_transparent.png"), {});
    const auto opaque = RenderImageLabel(test::Fixture("pattern.png"), {});
    ASSERT_TRUE(zpl && opaque);
    EXPECT_EQ(*zpl, *opaque);
}

TEST(RenderImageLabelTest, StartingPointReplacesCentring) {
    ImageLabelOptions options;
    options.StartingPoint = Position{10, 20};
    const auto zpl = RenderImageLabel(test::Fixture("pattern.png"), options);
    ASSERT_TRUE(zpl);
    EXPECT_THAT(*zpl, ::testing::StartsWith("^XA\n^FO10,20\n^GFA,222,222,6,"));
    const auto centred = RenderImageLabel(test::Fixture("pattern.png"), {});
    ASSERT_TRUE(centred);
    EXPECT_THAT(*centred, ::testing::StartsWith("^XA\n^FO378,582\n"));
}

TEST(ImageLabelTest, UPSLabelImageIsCutTurnedAndKept) {
    // A 1400 x 800 image whose content spans columns 0..1200 and rows 0..799: cut to 1200 x 799,
    // turned upright and shrunk to fit the default 800 x 1200 label.
    Bitmap img(1400, 800);
    img.Set(0, 0, true);
    img.Set(10, 799, true);
    img.Set(1200, 10, true);
    ImageLabel label{{}, img, 800, 1200};
    // The endpoint's steps, one by one.
    ASSERT_TRUE(LooksLikeUPSImageLabel(*label.Image));
    // The cut stops before the last dark column and row, so content reaching column 1200 and row
    // 799 leaves 1200 x 799.
    label.Image = TrimWhitespace(*label.Image);
    EXPECT_EQ(label.Image->Width(), 1200);
    EXPECT_EQ(label.Image->Height(), 799);
    // Still landscape, so it turns to 799 x 1200, which fits 800 x 1200 with no scaling.
    label.FitImage();
    EXPECT_EQ(label.Image->Width(), 799);
    EXPECT_EQ(label.Image->Height(), 1200);
}

TEST(RenderImageLabelTest, UndecodableGivesAndLogsTheReason) {
    tb::test::ScopedLogCapture capture;
    const auto zpl = RenderImageLabel(test::Fixture("huge.png"), {});
    ASSERT_FALSE(zpl);
    EXPECT_EQ(zpl.error().Message, "PNG: image of 60000 x 60000 pixels is too large");
    EXPECT_EQ(capture->Messages(),
              (std::vector<std::string>{"Unable to decode uploaded image",
                                        "PNG: image of 60000 x 60000 pixels is too large"}));
}

// More conversions than slots at once, every other one refused: each gets its own outcome, and
// a refused one gives its slot back.
TEST(RenderImageLabelTest, ConversionsBeyondTheSlotsWaitTheirTurn) {
    const std::string png = test::Fixture("pattern.png");
    const std::string huge = test::Fixture("huge.png");
    const auto want = RenderImageLabel(png, {});
    ASSERT_TRUE(want);
    // Four times as many calls as kMaxConversions, so most must wait for a slot; even indexes get
    // the valid file and odd ones the oversized one.
    std::vector<Result<std::string>> got(4 * kMaxConversions, Fail("not run"));
    {
        // The jthreads join when this block ends, so results are read only after every thread has
        // finished.
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < got.size(); ++i) {
            threads.emplace_back(
                [&, i] { got[i] = RenderImageLabel(i % 2 == 0 ? png : huge, {}); });
        }
    }
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].has_value(), i % 2 == 0) << i;
        if (got[i]) {
            EXPECT_EQ(*got[i], *want);
        }
    }
}

}  // namespace
}  // namespace tb::zpl
