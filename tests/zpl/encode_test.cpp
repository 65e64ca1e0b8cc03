/*
 * Tests the compressed hex coding of bitmaps. Each row becomes hex digits, two per byte, high
 * nibble first. Runs become count letters before their digit, a trailing run of 0 or F becomes ','
 * or '!', and a row equal to the one above becomes ':'. Fixed cases pin each coding step.
 * Randomised tests compare the run coder with naiveRuns, and expand whole encodings with
 * expandRows, a separate reader, back to hexRows.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "bitmap_text.hpp"
#include "zpl/zpl.hpp"
#include "zpl/zpl_private.hpp"

namespace tb::zpl {
namespace {

using test::FromRows;

struct EncodeCase {
    std::string Name;
    std::vector<std::string> Rows;
    std::string Want;
};
void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.Name; }

class EncodeImageTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeImageTest, GivesCompressedRows) {
    EXPECT_EQ(EncodeImage(FromRows(GetParam().Rows)), GetParam().Want);
}

// Twenty pixels fill three bytes, six digits. Row 0 is all white, ",". Row 1, FFF000, gives "IF,".
// Row 2 repeats it, ":". Row 3, FFFFF0 with four padding bits, gives "KF,". A one-pixel black row
// is still a whole byte, 80, "8,". The first row never uses ':' because nothing is above it.
INSTANTIATE_TEST_SUITE_P(
    Cases, EncodeImageTest,
    ::testing::Values(
        EncodeCase{"TwentyByFour",
                   {std::string(20, '.'), std::string(12, '#') + std::string(8, '.'),
                    std::string(12, '#') + std::string(8, '.'), std::string(20, '#')},
                   ",IF,:KF,"},
        EncodeCase{"BlankRowsRepeatButFirstNever", {"........", "........"}, ",:"},
        EncodeCase{"WidthOneBlack", {"#"}, "8,"}, EncodeCase{"WidthOneWhite", {"."}, ","},
        EncodeCase{"FullBytesAllBlack", {"################"}, "!"},
        EncodeCase{"RowBackAfterDifferentRow", {"#.......", "........", "#......."}, "8,,8,"},
        EncodeCase{"NoTrailingMark", {"........#.#.#.#."}, "H0HA"}),
    [](const ::testing::TestParamInfo<EncodeCase>& p) { return p.param.Name; });

// With zero width there is nothing to write, even with five rows.
TEST(EncodeImageTest, EmptyImageGivesNothing) {
    EXPECT_EQ(EncodeImage(Bitmap()), "");
    EXPECT_EQ(EncodeImage(Bitmap(0, 5)), "");
}

struct CompressCase {
    std::string Name;
    std::string Row;
    std::string LastRow;
    std::string Want;
};
void PrintTo(const CompressCase& c, std::ostream* os) { *os << c.Name; }

class CompressTest : public ::testing::TestWithParam<CompressCase> {};

TEST_P(CompressTest, CompressesOneRow) {
    EXPECT_EQ(compress(GetParam().Row, GetParam().LastRow), GetParam().Want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CompressTest,
    ::testing::Values(CompressCase{"RunsAndTrailingF", "FF000000000000FF", "", "HFR0!"},
                      CompressCase{"TrailingEqualDigitsKeepCount", "00AA", "", "H0HA"},
                      CompressCase{"TrailingZeroDigitNotByte", "F0", "", "F,"},
                      CompressCase{"TrailingZeroBytes", "FF00", "", "HF,"},
                      CompressCase{"TrailingOnes", "00FF", "", "H0!"},
                      CompressCase{"NoBangAfterComma", "0F0F00", "", "0F0F,"},
                      CompressCase{"AllZeros", "000000", "", ","},
                      CompressCase{"AllOnes", "FFFF", "", "!"},
                      CompressCase{"SameAsPrevious", "FFF000", "FFF000", ":"},
                      CompressCase{"DiffersFromPrevious", "FFF000", "FFF001", "IF,"}),
    [](const ::testing::TestParamInfo<CompressCase>& p) { return p.param.Name; });

TEST(CompressTrailingZerosOrOnesTest, ReplacesOneTrailingRun) {
    // Only the final run matters. A trailing 0 or F run, even one digit long, becomes ',' or '!',
    // and anything else comes back unchanged.
    EXPECT_EQ(compressTrailingZerosOrOnes("A000"), "A,");
    EXPECT_EQ(compressTrailingZerosOrOnes("AFFF"), "A!");
    EXPECT_EQ(compressTrailingZerosOrOnes("F0"), "F,");
    EXPECT_EQ(compressTrailingZerosOrOnes("0A"), "0A");
    EXPECT_EQ(compressTrailingZerosOrOnes(""), "");
}

struct RunCase {
    std::size_t Length;
    std::string Letters;
};
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.Length; }

class CompressRepeatingCharactersTest : public ::testing::TestWithParam<RunCase> {};

TEST_P(CompressRepeatingCharactersTest, WritesCountLetters) {
    EXPECT_EQ(compressRepeatingCharacters(std::string(GetParam().Length, 'A') + ","),
              GetParam().Letters + "A,");
}

// G to Y count 1 to 19, and g to z count 20 to 400 in steps of 20. So 45 is h (40) plus K (5), and
// 801 is z, z, G. A run of one gets no letter, and the comma after the run passes through
// unchanged.
INSTANTIATE_TEST_SUITE_P(Cases, CompressRepeatingCharactersTest,
                         ::testing::Values(RunCase{1, ""}, RunCase{2, "H"}, RunCase{19, "Y"},
                                           RunCase{20, "g"}, RunCase{21, "gG"}, RunCase{39, "gY"},
                                           RunCase{40, "h"}, RunCase{45, "hK"}, RunCase{399, "yY"},
                                           RunCase{400, "z"}, RunCase{401, "zG"},
                                           RunCase{420, "zg"}, RunCase{800, "zz"},
                                           RunCase{801, "zzG"}),
                         [](const ::testing::TestParamInfo<RunCase>& p) {
                             return "Run" + std::to_string(p.param.Length);
                         });

// An independent reader of the compressed format: count letters add up and repeat the next
// digit; "," and "!" fill the row with 0 or F; ":" repeats the row above.
std::vector<std::string> expandRows(const std::string& data, std::size_t hexPerRow) {
    std::vector<std::string> rows;
    std::string row;
    std::size_t count = 0;
    const auto finish = [&] {
        rows.push_back(row);
        row.clear();
    };
    for (const char c : data) {
        // Counts add up across letters, so "hK" gives 40 + 5 = 45 copies of the next digit.
        if (c >= 'G' && c <= 'Y') {
            count += static_cast<std::size_t>(c - 'F');
        } else if (c >= 'g' && c <= 'z') {
            count += 20 * static_cast<std::size_t>(c - 'f');
        } else if (c == ',' || c == '!') {
            row.resize(hexPerRow, c == ',' ? '0' : 'F');
            finish();
        } else if (c == ':') {
            // A ':' must start a row and have a row above it. If none exists, a zero row lets the
            // expansion go on after the failure is recorded.
            EXPECT_TRUE(row.empty());
            EXPECT_FALSE(rows.empty());
            row = rows.empty() ? std::string(hexPerRow, '0') : rows.back();
            finish();
        } else {
            // A digit with no count before it appears once, and the count resets after every
            // digit.
            row.append(count == 0 ? 1 : count, c);
            count = 0;
            // A row ends either at a mark or when exactly hexPerRow digits have been written.
            if (row.size() == hexPerRow) {
                finish();
            }
        }
        EXPECT_LE(row.size(), hexPerRow);
    }
    // Data that stops mid-row means a row was left without its mark or its full length.
    EXPECT_TRUE(row.empty()) << "unfinished row " << row;
    return rows;
}

std::vector<std::string> hexRows(const Bitmap& b) {
    std::vector<std::string> rows;
    for (int y = 0; y < b.Height(); ++y) {
        std::string row;
        for (const std::uint8_t byte : b.Row(y)) {
            constexpr char kDigits[] = "0123456789ABCDEF";
            row += kDigits[byte >> 4];
            row += kDigits[byte & 15];
        }
        rows.push_back(row);
    }
    return rows;
}

// Run-length coding written the plain way, character by character, for comparison.
std::string naiveRuns(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = 1;
        while (i + n < s.size() && s[i + n] == s[i]) {
            ++n;
        }
        std::size_t left = n;
        // A run of one is written bare. A longer run gets one 'z' per 400, then one letter from
        // 'g' for the remaining twenties, then one from 'G' for the rest, so 421 gives "zgG".
        if (left > 1) {
            out.append(left / 400, 'z');
            left %= 400;
            if (left >= 20) {
                out += static_cast<char>('f' + left / 20);
                left %= 20;
            }
            if (left >= 1) {
                out += static_cast<char>('F' + left);
            }
        }
        out += s[i];
        i += n;
    }
    return out;
}

TEST(CompressRepeatingCharactersTest, MatchesPlainRunByRunCoding) {
    // Runs of every length up to 900 that start and end anywhere around the 64-character steps
    // the coder scans in.
    std::mt19937 rng(64);
    for (int round = 0; round < 3000; ++round) {
        std::string s;
        const std::size_t size = std::uniform_int_distribution<std::size_t>(0, 1200)(rng);
        while (s.size() < size) {
            const char c = "0FA7"[rng() % 4];
            const auto n =
                std::uniform_int_distribution<std::size_t>(1, rng() % 3 == 0 ? 900 : 70)(rng);
            // Each run is cut short at the target size, so the string ends at an exact random
            // length, possibly empty. Two runs of the same digit in a row merge into a longer one.
            s.append(std::min(n, size - s.size()), c);
        }
        ASSERT_EQ(compressRepeatingCharacters(s), naiveRuns(s)) << s;
    }
}

TEST(EncodeImageTest, RandomBitmapsRoundTrip) {
    std::mt19937 rng(20261216);
    for (int round = 0; round < 300; ++round) {
        // Widths up to 3300 give rows of over 800 digits, so runs past 400 and repeated 'z'
        // letters occur.
        const int w = std::uniform_int_distribution<int>(1, round < 200 ? 40 : 3300)(rng);
        const int h = std::uniform_int_distribution<int>(1, 30)(rng);
        Bitmap b(w, h);
        // Long runs of one colour, rows often copied from the row above.
        for (int y = 0; y < h; ++y) {
            if (y > 0 && rng() % 3 == 0) {
                for (int x = 0; x < w; ++x) {
                    b.Set(x, y, b.Black(x, y - 1));
                }
                continue;
            }
            bool black = rng() % 2 == 0;
            for (int x = 0; x < w;) {
                const int run =
                    std::uniform_int_distribution<int>(1, rng() % 4 == 0 ? 900 : 12)(rng);
                for (int i = 0; i < run && x < w; ++i, ++x) {
                    b.Set(x, y, black);
                }
                black = !black;
            }
        }
        const std::string encoded = EncodeImage(b);
        // Stride() is bytes per row, two hex digits each, and the expanded text must equal the
        // bitmap's own rows.
        ASSERT_EQ(expandRows(encoded, b.Stride() * 2), hexRows(b)) << w << " x " << h;
        // And exactly the coding of each row on its own, runs never split.
        std::string want;
        const auto rows = hexRows(b);
        for (std::size_t y = 0; y < rows.size(); ++y) {
            // Each row is compressed against the previous row and the first against an empty
            // string. The full encoding must be exactly these pieces joined, so no run crosses a
            // row boundary.
            want += compress(rows[y], y == 0 ? std::string() : rows[y - 1]);
        }
        ASSERT_EQ(encoded, want) << w << " x " << h;
    }
}

}  // namespace
}  // namespace tb::zpl
