/*
 * Table tests pinning down parseLpStat. Each name is the text from just after a "device for " to
 * the next ':' on the same line, taken exactly as it stands, with spaces, carriage returns and NUL
 * bytes kept. Duplicates are kept and input order is preserved. The search resumes right after
 * each ':' and also matches mid-line, while lines with other wording, or without a ':', give
 * nothing.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tbprint/printer_private.hpp"

namespace tb::tbprint {
namespace {

struct LpStatCase {
    std::string Name;
    std::string Output;
    std::vector<std::string> Want;
};
void PrintTo(const LpStatCase& c, std::ostream* os) { *os << c.Name; }

class ParseLpStatTest : public ::testing::TestWithParam<LpStatCase> {};

TEST_P(ParseLpStatTest, ReturnsQueueNamesInOrder) {
    EXPECT_EQ(parseLpStat(GetParam().Output), GetParam().Want);
}

using V = std::vector<std::string>;

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseLpStatTest,
    ::testing::Values(
        LpStatCase{"TwoQueues", "device for A: socket://10.0.0.9:9100\ndevice for B: ///dev/null\n",
                   V{"A", "B"}},
        LpStatCase{"UsbDevice", "device for Label_Writer: usb://Vendor/Model?serial=42\n",
                   V{"Label_Writer"}},
        LpStatCase{"Empty", "", V{}},
        LpStatCase{"NoDeviceLines", "lpstat: No destinations added.\n", V{}},
        LpStatCase{"TranslatedWording", "Gerät für A: socket://x\n", V{}},
        LpStatCase{"NotTrimmed", "device for  A : x\n", V{" A "}},
        LpStatCase{"EmptyName", "device for : x\n", V{""}},
        LpStatCase{"DuplicatesKept", "device for A: x\ndevice for A: y\n", V{"A", "A"}},
        LpStatCase{"NoTrailingLineFeed", "device for A: x", V{"A"}},
        LpStatCase{"CRLF", "device for A: x\r\ndevice for B: y\r\n", V{"A", "B"}},
        LpStatCase{"CarriageReturnIsPartOfName", "device for A\r: x\n", V{"A\r"}},
        LpStatCase{"StopsAtFirstColon", "device for A:B: ipp://h:631/q\n", V{"A"}},
        // The name may itself hold the phrase; the match starts at the first one.
        LpStatCase{"NameContainsPhrase", "device for device for X: y\n", V{"device for X"}},
        // No ':' on its line: no match there, but the next line still counts.
        LpStatCase{"LineWithoutColon", "device for A\ndevice for B: x\n", V{"B"}},
        LpStatCase{"ColonOnlyOnNextLine", "device for A\nB: x\n", V{}},
        LpStatCase{"LastLineWithoutColon", "device for A: x\ndevice for B", V{"A"}},
        // After a match the search goes on right after its ':'.
        LpStatCase{"SecondMatchOnOneLine", "device for A: device for B: x\n", V{"A", "B"}},
        LpStatCase{"MidLine", "xx device for A: y\n", V{"A"}},
        LpStatCase{"PrefixNeedsItsBlank", "device forA: x\ndevice for\tB: x\n", V{}},
        LpStatCase{"NulInName", std::string("device for A\0B: x\n", 18),
                   V{std::string("A\0B", 3)}}),
    [](const ::testing::TestParamInfo<LpStatCase>& p) { return p.param.Name; });

// Size checks: results must come out whole and in order for input far larger than any ordinary
// listing.
TEST(ParseLpStatTest, LongInputs) {
    // Thousands of queues.
    std::string many;
    for (int i = 0; i < 20000; ++i) {
        many += "device for Q" + std::to_string(i) + ": socket://127.0.0.1:9100\n";
    }
    const auto names = parseLpStat(many);
    // 20000 lines give 20000 names, with the first and last in input order.
    ASSERT_EQ(names.size(), 20000U);
    EXPECT_EQ(names.front(), "Q0");
    EXPECT_EQ(names.back(), "Q19999");

    // One huge line of phrases with no ':' at all, and a very long name.
    std::string phrases;
    for (int i = 0; i < 200000; ++i) {
        phrases += "device for ";
    }
    // 200000 phrases with no ':' anywhere give no name.
    EXPECT_TRUE(parseLpStat(phrases).empty());
    // With one ':' at the end, the match starts at the first phrase. The name is everything after
    // its 11 characters, which is the other 199999 phrases.
    EXPECT_EQ(parseLpStat(phrases + ":"), V{phrases.substr(11)});
    const std::string longName(5'000'000, 'n');
    // A 5,000,000-character name comes back whole.
    EXPECT_EQ(parseLpStat("device for " + longName + ": x\n"), V{longName});
}

}  // namespace
}  // namespace tb::tbprint
