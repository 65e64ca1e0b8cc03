/*
 * Table-driven checks of Quote, which wraps text in double quotes and escapes bytes a log line
 * cannot carry raw, plus BracketList.
 */
#include "common/quote.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tb {
namespace {

struct QuoteCase {
    std::string Name;
    std::string In;
    std::string Want;
};
// Printing only the name keeps raw control bytes from the parameters out of the test output.
void PrintTo(const QuoteCase& c, std::ostream* os) { *os << c.Name; }

class QuoteTest : public testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteTest, EscapesLikeALogLineNeeds) { EXPECT_EQ(Quote(GetParam().In), GetParam().Want); }

// Control bytes that have a C escape use it. Other control bytes and DEL become \x plus two hex
// digits. Well-formed multi-byte UTF-8 passes unchanged. Bytes that do not form valid UTF-8,
// including an overlong two-byte form, are escaped one byte at a time.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuoteTest,
    testing::Values(QuoteCase{"Address", "192.168.1.20", R"("192.168.1.20")"},
                    QuoteCase{"Empty", "", R"("")"},
                    QuoteCase{"QuoteAndBackslash", R"(a"b\c)", R"("a\"b\\c")"},
                    QuoteCase{"ControlCharacters", "\t\n\r\a\b\f\v", R"("\t\n\r\a\b\f\v")"},
                    QuoteCase{"OtherControlAndDelete", std::string("\x01\x7f", 2), R"("\x01\x7f")"},
                    QuoteCase{"ValidUtf8Kept",
                              "Gr\xc3\xbc\xc3\x9f"
                              "e",
                              "\"Gr\xc3\xbc\xc3\x9f"
                              "e\""},
                    QuoteCase{"InvalidUtf8Escaped", "\xff\xc3", R"("\xff\xc3")"},
                    QuoteCase{"OverlongEncodingEscaped", "\xc0\xaf", R"("\xc0\xaf")"}),
    [](const testing::TestParamInfo<QuoteCase>& p) { return p.param.Name; });

TEST(BracketListTest, JoinsWithSingleSpaces) {
    // An empty list still gives the brackets; entries are joined with single spaces and are not
    // quoted.
    EXPECT_EQ(BracketList(std::vector<std::string>{}), "[]");
    EXPECT_EQ(BracketList(std::vector<std::string>{"10.0.0.5", "192.168.1.20"}),
              "[10.0.0.5 192.168.1.20]");
}

}  // namespace
}  // namespace tb
