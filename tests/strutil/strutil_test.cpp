/*
 * Table tests for ListFirstPrefix: it returns the first list element that starts with any of the
 * given prefixes, the last element when none does, and an empty string for an empty list. Matching
 * is plain, case-sensitive text comparison, and an empty prefix matches everything. A last check
 * shows that ListFirstPreference stops asking its predicate once it has a choice.
 */
#include "strutil/strutil.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace tb::strutil {
namespace {

struct PrefixCase {
    std::string Name;
    std::vector<std::string> List;
    std::vector<std::string> Prefixes;
    std::string Want;
};

// Lets gtest show a failing case by its Name instead of dumping the struct's bytes.
void PrintTo(const PrefixCase& c, std::ostream* os) { *os << c.Name; }

class ListFirstPrefixTest : public testing::TestWithParam<PrefixCase> {};

TEST_P(ListFirstPrefixTest, GivesFirstMatchElseLast) {
    const PrefixCase& c = GetParam();
    EXPECT_EQ(ListFirstPrefix(c.List, c.Prefixes), c.Want);
}

// The last argument turns each case's Name into the test's name, so names must stay unique and be
// valid identifiers.
INSTANTIATE_TEST_SUITE_P(
    Cases, ListFirstPrefixTest,
    testing::Values(
        PrefixCase{"EmptyList", {}, {"192"}, ""},
        PrefixCase{"OneNonMatching", {"10.0.0.5"}, {"192"}, "10.0.0.5"},
        PrefixCase{"MatchAfterOther", {"10.0.0.5", "192.168.1.20"}, {"192"}, "192.168.1.20"},
        PrefixCase{"NoMatchGivesLast", {"10.0.0.5", "172.16.0.3"}, {"192"}, "172.16.0.3"},
        PrefixCase{"FirstOfSeveralMatches",
                   {"10.0.0.1", "192.168.1.20", "192.168.2.30"},
                   {"192"},
                   "192.168.1.20"},
        PrefixCase{"PrefixIsTextNotNetwork", {"19.2.0.1", "1920.0.0.1"}, {"192"}, "1920.0.0.1"},
        PrefixCase{"AnyOfSeveralPrefixes", {"a1", "b2", "c3"}, {"c", "b"}, "b2"},
        PrefixCase{"CaseSensitive", {"Abc", "xyz"}, {"a"}, "xyz"},
        PrefixCase{"EmptyPrefixMatchesAll", {"a", "b"}, {""}, "a"},
        PrefixCase{"NoPrefixesGivesLast", {"a", "b"}, {}, "b"}),
    [](const testing::TestParamInfo<PrefixCase>& p) { return p.param.Name; });

TEST(ListFirstPreferenceTest, StopsAtFirstChosenElement) {
    std::vector<std::string> asked;
    const std::string got = ListFirstPreference({"a", "bb", "cc", "d"}, [&](std::string_view s) {
        asked.emplace_back(s);
        return s.size() == 2;
    });
    EXPECT_EQ(got, "bb");
    // The predicate is never asked about "cc" or "d", because the search ends at the first element
    // it accepts.
    EXPECT_EQ(asked, (std::vector<std::string>{"a", "bb"}));
}

}  // namespace
}  // namespace tb::strutil
