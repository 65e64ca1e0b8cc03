/*
 * Tests the image helpers: findEdges finds the bounds of a bitmap's dark dots, TrimWhitespace cuts
 * to them, LooksLikeUPSImageLabel judges a bitmap by them, and FourXsixRatio with almostEqual
 * judge a 4 x 6 shape. The edge cases show which dark dots each side's scan can reach, and that
 * the cut stops before the last dark column and row.
 */
#include "zpl/image.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "bitmap_text.hpp"
#include "zpl/image_private.hpp"

namespace tb::zpl {
namespace {

using test::FromRows;
using test::ToRows;

// Want gives the edges as top, right, bottom, left, as InnerBlock shows: dots at (5,3) and (12,9)
// give {3, 12, 9, 5} and a 12 - 5 by 9 - 3 = 7 x 6 cut.
struct EdgesCase {
    std::string Name;
    int Width;
    int Height;
    std::vector<std::pair<int, int>> Black;
    Edges Want;
    bool LooksLikeUPS;
    int CutWidth;
    int CutHeight;
};
void PrintTo(const EdgesCase& c, std::ostream* os) { *os << c.Name; }

class FindEdgesTest : public ::testing::TestWithParam<EdgesCase> {};

TEST_P(FindEdgesTest, FindsEdgesAndCut) {
    const EdgesCase& c = GetParam();
    Bitmap img(c.Width, c.Height);
    for (const auto& [x, y] : c.Black) {
        img.Set(x, y, true);
    }
    EXPECT_EQ(findEdges(img), c.Want);
    EXPECT_EQ(LooksLikeUPSImageLabel(img), c.LooksLikeUPS);
    const Bitmap cut = TrimWhitespace(img);
    EXPECT_EQ(cut.Width(), c.CutWidth);
    EXPECT_EQ(cut.Height(), c.CutHeight);
}

// The UPS cases differ by one dot: content reaching row 1200 is accepted and row 1201 is not. A
// dot in the last column or row is reached only by that side's scan, and the bottom-right corner
// by none.
INSTANTIATE_TEST_SUITE_P(
    Cases, FindEdgesTest,
    ::testing::Values(
        EdgesCase{"NoDarkPixels", 50, 40, {}, {0, 0, 0, 0}, false, 0, 0},
        EdgesCase{"LyingUPSLabel",
                  1400,
                  800,
                  {{0, 0}, {10, 799}, {1200, 10}},
                  {0, 1200, 799, 0},
                  true,
                  1200,
                  799},
        EdgesCase{"UprightUPSLabel",
                  800,
                  1201,
                  {{0, 0}, {10, 1200}, {799, 10}},
                  {0, 799, 1200, 0},
                  true,
                  799,
                  1200},
        EdgesCase{"OneOffIsNotUPS",
                  800,
                  1202,
                  {{0, 0}, {10, 1201}, {799, 10}},
                  {0, 799, 1201, 0},
                  false,
                  799,
                  1201},
        EdgesCase{"BottomRightCornerSeenByNoScan", 30, 20, {{29, 19}}, {0, 0, 0, 0}, false, 0, 0},
        EdgesCase{"LastColumnSeenOnlyByRightSide", 30, 20, {{29, 5}}, {0, 29, 0, 0}, false, 0, 0},
        EdgesCase{"LastRowSeenOnlyByBottom", 30, 20, {{7, 19}}, {0, 0, 19, 0}, false, 0, 0},
        EdgesCase{"InnerBlock", 30, 20, {{5, 3}, {12, 9}}, {3, 12, 9, 5}, false, 7, 6}),
    [](const ::testing::TestParamInfo<EdgesCase>& p) { return p.param.Name; });

TEST(TrimWhitespaceTest, KeepsPixelsUpToButNotIncludingLastDarkColumnAndRow) {
    const Bitmap img = FromRows({
        "......",
        ".#..#.",
        "..#...",
        ".#..#.",
        "......",
    });
    // Dark dots span columns 1 to 4 and rows 1 to 3; the cut keeps columns 1 to 3 and rows 1 to 2.
    EXPECT_EQ(ToRows(TrimWhitespace(img)), (std::vector<std::string>{"#..", ".#."}));
}

struct RatioCase {
    int Length;
    int Width;
    bool Want;
};
void PrintTo(const RatioCase& c, std::ostream* os) { *os << c.Length << "x" << c.Width; }

class FourXsixRatioTest : public ::testing::TestWithParam<RatioCase> {};

TEST_P(FourXsixRatioTest, MatchesFourBySixEitherWay) {
    EXPECT_EQ(FourXsixRatio(GetParam().Length, GetParam().Width), GetParam().Want);
}

// About 3:2 passes in either orientation: 100 x 147 and 151 x 100 are within tolerance, 100 x 145
// is not, and any zero side fails.
INSTANTIATE_TEST_SUITE_P(
    Cases, FourXsixRatioTest,
    ::testing::Values(RatioCase{2, 3, true}, RatioCase{3, 2, true}, RatioCase{800, 1200, true},
                      RatioCase{1200, 800, true}, RatioCase{812, 1218, true},
                      RatioCase{100, 147, true}, RatioCase{1200, 799, true},
                      RatioCase{799, 1200, true}, RatioCase{151, 100, true},
                      RatioCase{100, 145, false}, RatioCase{1, 1, false}, RatioCase{0, 5, false},
                      RatioCase{1, 0, false}, RatioCase{0, 0, false},
                      // 1.52 - 1.5 and 1.5 - 1.48 come out just above 0.02 in doubles.
                      RatioCase{152, 100, false}, RatioCase{148, 100, false}),
    [](const ::testing::TestParamInfo<RatioCase>& p) {
        return std::to_string(p.param.Length) + "x" + std::to_string(p.param.Width);
    });

TEST(AlmostEqualTest, BoundIncluded) {
    // A difference exactly equal to the tolerance counts as equal.
    EXPECT_TRUE(almostEqual(1.0, 1.5, 0.5));
    EXPECT_TRUE(almostEqual(1.5, 1.0, 0.5));
    EXPECT_FALSE(almostEqual(1.0, 1.5, 0.4999));
}

}  // namespace
}  // namespace tb::zpl
