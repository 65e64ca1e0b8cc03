/*
 * Tests the packing slip: DecodePackList reads a JSON body into a PackList and reports an outcome
 * and how many bytes it used, and PackList::Generate turns the list into ZPL, with GenerateItems
 * and GenerateCustomFields supplying the parts that vary. The generation tests compare the whole
 * output with a golden file, then single lines with strings built by the text and money helpers,
 * and parse output back to show that field data is hex-escaped and adds no commands. The decode
 * tests show which fields are still filled when values have the wrong type or the JSON is
 * malformed.
 */
#include "zpl/packlist.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "support/matchers.hpp"
#include "zpl/packlist_private.hpp"

namespace tb::zpl {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The path is resolved from this source file into the testdata folder one level up; an unopenable
// file is recorded as a failure and reads as empty, so the caller's comparisons still run.
std::string readTestdata(const std::string& name) {
    const auto path = std::filesystem::path(__FILE__).parent_path() / ".." / "testdata" / name;
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << "cannot open " << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Splits on every line feed, so "a\n" gives {"a", ""}.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::string::size_type start = 0;
    for (;;) {
        const auto end = text.find('\n', start);
        // For the last piece end is npos, so end - start wraps to a huge count and substr takes
        // the rest of the text.
        out.push_back(text.substr(start, end - start));
        if (end == std::string::npos) {
            return out;
        }
        start = end + 1;
    }
}

// Expected ZPL for a plain text field: ^FO origin, the ^AdN,0,0 font, normal orientation, and ^FH
// so that '_' starts a hex byte in the ^FD data.
std::string text(int x, int y, const std::string& content) {
    return "^FO" + std::to_string(x) + "," + std::to_string(y) + "^AdN,0,0^FWN^FH^FD" + content +
           "^FS";
}

// Like text, but ^FB100,,,R, puts the amount right-justified in a block 100 dots wide.
std::string money(int x, int y, const std::string& amount) {
    return "^FO" + std::to_string(x) + "," + std::to_string(y) + "^AdN,0,0^FWN^FH^FB100,,,R,^FD" +
           amount + "^FS";
}

// ---- Generate -------------------------------------------------------------------------------

TEST(GenerateTest, SmallOrderMatchesGoldenLineByLine) {
    const PackListDecode decoded = DecodePackList(readTestdata("packlist_small_order.json"));
    ASSERT_THAT(decoded.Outcome, IsOk());
    const std::vector<std::string> want = lines(readTestdata("packlist_small_order.zpl"));
    const std::vector<std::string> got = lines(decoded.List.Generate());

    // Comparing line by line names the first differing line; the size check then catches extra or
    // missing lines.
    for (std::size_t i = 0; i < std::min(want.size(), got.size()); ++i) {
        EXPECT_EQ(got[i], want[i]) << "line " << i + 1;
    }
    EXPECT_EQ(got.size(), want.size());
}

TEST(GenerateTest, EmptySlipHasFortyOneLinesWithZeroAmounts) {
    // An empty PackList still prints every template line, with amounts as $0.00.
    const std::vector<std::string> got = lines(PackList{}.Generate());

    ASSERT_EQ(got.size(), 41U);
    EXPECT_EQ(got[5], text(32, 155, "  "));  // city, state and postcode joined by spaces
    EXPECT_EQ(got[9], text(140, 301, ", "));
    EXPECT_EQ(got[11], "");  // no key-value fields
    EXPECT_EQ(got[27], "");  // no items
    EXPECT_EQ(got[28], text(400, 600, "Sub Total:"));
    EXPECT_EQ(got[29], money(680, 600, "$0.00"));
    EXPECT_EQ(got[37], money(680, 720, "$0.00"));
    EXPECT_EQ(got[38], text(250, 1150, "Powered by Tallowbird"));
    EXPECT_EQ(got[39], "^PQ1");
    EXPECT_EQ(got[40], "^XZ");
}

TEST(GenerateTest, WhitelabelLeavesFooterLineEmpty) {
    PackList list;
    // Whitelabel blanks the footer line instead of removing it, so there are still 41 lines.
    list.Whitelabel = true;
    const std::vector<std::string> got = lines(list.Generate());

    ASSERT_EQ(got.size(), 41U);
    EXPECT_EQ(got[38], "");
}

TEST(GenerateTest, TotalsAddShippingAndTaxAndSubtractDiscounts) {
    PackList list;
    list.ShippingCost = 5;
    list.Tax = 1;
    list.Discounts = 2;
    // Item fields are sku, description, price and quantity, so this is 10 units at 1, a subtotal
    // of 10.
    list.Items.push_back(Item{"S", "D", 1, 10});
    std::vector<std::string> got = lines(list.Generate());
    ASSERT_GE(got.size(), 38U);
    EXPECT_EQ(got.back(), "^XZ");
    // The grand total is four lines from the end: 10 + 5 shipping + 1 tax - 2 discounts = 14, at y
    // 750 because one item row moves the totals 30 down from 600.
    EXPECT_EQ(got[got.size() - 4], money(680, 750, "$14.00"));

    list.Discounts = -1.5;  // a negative discount raises the total
    got = lines(list.Generate());
    // The discount line, two above the total, puts the minus after the dollar sign; 10 + 5 + 1 +
    // 1.5 = 17.50.
    EXPECT_EQ(got[got.size() - 6], money(680, 720, "$-1.50"));
    EXPECT_EQ(got[got.size() - 4], money(680, 750, "$17.50"));
}

// Each value that the slip cuts or prints whole, set alone on an empty slip.
struct CutCase {
    std::string Name;
    std::function<void(PackList&)> Set;
    std::size_t Line;  // 1-based template line
    std::string Want;
};
void PrintTo(const CutCase& c, std::ostream* os) { *os << c.Name; }

class GenerateCutTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(GenerateCutTest, PrintsTheFirstBytesOnly) {
    PackList list;
    GetParam().Set(list);
    const std::vector<std::string> got = lines(list.Generate());
    ASSERT_GE(got.size(), GetParam().Line);
    EXPECT_EQ(got[GetParam().Line - 1], GetParam().Want);
}

// Thirty distinct bytes, so the prefix that survives shows exactly where each cut falls.
const std::string k30 = "abcdefghijklmnopqrstuvwxyz0123";

// The recipient's city-and-state line cuts the city to 22 bytes and the state to 2, so California
// becomes Ca. Escaping comes after cutting: '^~_' is cut to '^~' and then written as _5E_7E; in
// the order number '^', '_' and '~' become _5E, _5F and _7E.
INSTANTIATE_TEST_SUITE_P(
    Cases, GenerateCutTest,
    ::testing::Values(
        CutCase{"RecipientName24", [](PackList& l) { l.ToAddress.Name = k30; }, 8,
                text(140, 245, k30.substr(0, 24))},
        CutCase{"RecipientAddr1_24", [](PackList& l) { l.ToAddress.Addr1 = k30; }, 9,
                text(140, 275, k30.substr(0, 24))},
        CutCase{"RecipientCity22State2",
                [](PackList& l) {
                    l.ToAddress.City = k30;
                    l.ToAddress.State = "California";
                },
                10, text(140, 301, k30.substr(0, 22) + ", Ca")},
        CutCase{"RecipientPostcodeWhole", [](PackList& l) { l.ToAddress.Postcode = k30; }, 11,
                text(140, 329, k30)},
        CutCase{"ShipperNameWholeAndLarge", [](PackList& l) { l.ShipperAddress.Name = k30; }, 3,
                "^FO32,91^AdN,13,13^FWN^FH^FD" + k30 + "^FS"},
        CutCase{"ShipperCityStatePostcodeWhole",
                [](PackList& l) {
                    // The shipper's city, state and postcode print whole, joined by single spaces.
                    l.ShipperAddress.City = k30;
                    l.ShipperAddress.State = "California";
                    l.ShipperAddress.Postcode = "12345-6789";
                },
                6, text(32, 155, k30 + " California 12345-6789")},
        CutCase{"OrderNumberWhole", [](PackList& l) { l.OrderNumber = k30; }, 14,
                text(570, 245, k30)},
        CutCase{"Date19", [](PackList& l) { l.Date = k30; }, 16, text(570, 275, k30.substr(0, 19))},
        CutCase{"User19", [](PackList& l) { l.User = k30; }, 18, text(570, 305, k30.substr(0, 19))},
        CutCase{"ShipDate19", [](PackList& l) { l.ShipDate = k30; }, 20,
                text(570, 335, k30.substr(0, 19))},
        // Two-byte characters: 12 of them are 24 bytes, and a cut at 19 splits the tenth.
        CutCase{"CutSplitsMultibyteCharacter", [](PackList& l) { l.Date = "éééééééééééé"; }, 16,
                text(570, 275, std::string("éééééééééééé").substr(0, 19))},
        CutCase{"ShortValueWhole", [](PackList& l) { l.User = "ann"; }, 18, text(570, 305, "ann")},
        // Cuts count the value's bytes; the escapes come after.
        CutCase{"CutBeforeEscaping", [](PackList& l) { l.ToAddress.State = "^~_"; }, 10,
                text(140, 301, ", _5E_7E")},
        CutCase{"CommandCharactersAreHexEscaped", [](PackList& l) { l.OrderNumber = "^XZ_5F~"; },
                14, text(570, 245, "_5EXZ_5F5F_7E")}),
    [](const ::testing::TestParamInfo<CutCase>& p) { return p.param.Name; });

// What a printer makes of a label: its commands in order, and the text of each field, with the
// ^FH hex bytes (indicator '_') decoded. Field data ends at the next '^' or '~'.
struct ParsedLabel {
    std::vector<std::string> Commands;
    std::vector<std::string> Fields;
};

// Takes each '^' or '~' plus the next two characters as one command and stops when fewer than
// three characters remain. For ^FD it takes the data up to the next '^' or '~', or the end, and
// replaces each '_' followed by two characters with the byte they give in hex; an '_' in the last
// two places stays literal.
ParsedLabel parseLabel(const std::string& zpl) {
    ParsedLabel label;
    std::size_t i = zpl.find_first_of("^~");
    while (i != std::string::npos && i + 2 < zpl.size()) {
        const std::string command = zpl.substr(i, 3);
        label.Commands.push_back(command);
        const std::size_t next = zpl.find_first_of("^~", i + 3);
        if (command == "^FD") {
            const std::string raw = zpl.substr(i + 3, next - (i + 3));
            std::string field;
            for (std::size_t k = 0; k < raw.size(); ++k) {
                if (raw[k] == '_' && k + 2 < raw.size()) {
                    field += static_cast<char>(std::stoi(raw.substr(k + 1, 2), nullptr, 16));
                    k += 2;
                } else {
                    field += raw[k];
                }
            }
            label.Fields.push_back(field);
        }
        i = next;
    }
    return label;
}

TEST(GenerateTest, FieldTextPrintsExactlyAndAddsNoCommand) {
    // Holds sequences that would read as commands, plus the hex indicator, so any unescaped copy
    // would appear as extra commands or wrong field text.
    const std::string hostile = "a^XZ^XA~JR_5F_b";
    const std::string twoBytes = "^~";
    PackList list;
    for (Address* a : {&list.ShipperAddress, &list.ToAddress}) {
        a->Name = a->Addr1 = a->Addr2 = a->City = a->Postcode = hostile;
        // The recipient line cuts the state to two bytes, so a two-byte value reaches the output
        // whole.
        a->State = twoBytes;
    }
    list.OrderNumber = list.Date = list.User = list.ShipDate = hostile;
    list.Items.push_back(Item{"^~_", hostile, 1, 2});
    list.CustomFields.push_back(CustomField{hostile, hostile});
    const PackList plain;

    const ParsedLabel got = parseLabel(list.Generate());
    const ParsedLabel want = parseLabel(plain.Generate());

    // The commands of an empty slip plus those of the item and key-value lines, no more.
    EXPECT_EQ(got.Commands.size(), want.Commands.size() +
                                       parseLabel(list.GenerateItems()).Commands.size() +
                                       parseLabel(list.GenerateCustomFields()).Commands.size());
    // Only the template's own ^XA and ^XZ remain, and ~JR never appears as a command.
    EXPECT_EQ(std::count(got.Commands.begin(), got.Commands.end(), "^XZ"), 1);
    EXPECT_EQ(std::count(got.Commands.begin(), got.Commands.end(), "^XA"), 1);
    EXPECT_EQ(std::count(got.Commands.begin(), got.Commands.end(), "~JR"), 0);

    const std::string cityStateZip = hostile + " " + twoBytes + " " + hostile;
    EXPECT_THAT(got.Fields, ::testing::IsSupersetOf({hostile, cityStateZip, hostile + ", ^~",
                                                     std::string("^~_"), std::string("$2.00")}));
    EXPECT_EQ(std::count(got.Fields.begin(), got.Fields.end(), hostile), 13);
}

// ---- Number formats ---------------------------------------------------------------------------

struct MoneyCase {
    double Value;
    std::string Currency;  // "$%.2f"
    std::string Whole;     // "%.0f", as the quantity column prints it
};
void PrintTo(const MoneyCase& c, std::ostream* os) { *os << c.Value; }

class CurrencyTest : public ::testing::TestWithParam<MoneyCase> {};

// The quantity column prints the same double with no decimals, and it is the fourth line
// GenerateItems gives for the item: 0.5 and 2.5 go to the even 0 and 2, while 1.5 and 3.5 go to 2
// and 4.
TEST_P(CurrencyTest, RoundsTheExactBinaryValueHalfToEven) {
    EXPECT_EQ(currency(GetParam().Value), GetParam().Currency);
    PackList list;
    list.Items.push_back(Item{"s", "d", 0, GetParam().Value});
    EXPECT_EQ(lines(list.GenerateItems())[3], text(620, 510, GetParam().Whole));
}

// 0.125 and 0.375 are exact in binary, so they are true ties that go to even; 2.675 and 1.005 are
// stored just below what is written, so they round down. -0.001 keeps its sign as $-0.00.
INSTANTIATE_TEST_SUITE_P(Cases, CurrencyTest,
                         ::testing::Values(MoneyCase{0, "$0.00", "0"},
                                           MoneyCase{0.125, "$0.12", "0"},   // exact tie: even
                                           MoneyCase{0.375, "$0.38", "0"},   // exact tie: even
                                           MoneyCase{2.675, "$2.67", "3"},   // just below .675
                                           MoneyCase{1.005, "$1.00", "1"},   // just below 1.005
                                           MoneyCase{0.5, "$0.50", "0"},     //
                                           MoneyCase{1.5, "$1.50", "2"},     //
                                           MoneyCase{2.5, "$2.50", "2"},     //
                                           MoneyCase{3.5, "$3.50", "4"},     //
                                           MoneyCase{-1.5, "$-1.50", "-2"},  // sign after $
                                           MoneyCase{-0.001, "$-0.00", "-0"},
                                           MoneyCase{1234567.891, "$1234567.89", "1234568"},
                                           MoneyCase{1e21, "$1000000000000000000000.00",
                                                     "1000000000000000000000"}));

struct SubstrCase {
    std::string Input;
    std::size_t Amount;
    std::string Want;
};
void PrintTo(const SubstrCase& c, std::ostream* os) { *os << c.Input << "/" << c.Amount; }

class SubstrTest : public ::testing::TestWithParam<SubstrCase> {};

// substr counts bytes, not characters: a cut at 1 keeps only the first byte of a two-byte
// sequence.
TEST_P(SubstrTest, TakesLeadingBytes) {
    EXPECT_EQ(substr(GetParam().Input, GetParam().Amount), GetParam().Want);
}

INSTANTIATE_TEST_SUITE_P(Cases, SubstrTest,
                         ::testing::Values(SubstrCase{"", 5, ""}, SubstrCase{"abc", 0, ""},
                                           SubstrCase{"abc", 3, "abc"}, SubstrCase{"abc", 7, "abc"},
                                           SubstrCase{"abcdef", 4, "abcd"},
                                           SubstrCase{"\xc3\xa9t\xc3\xa9", 1, "\xc3"},
                                           SubstrCase{"\xc3\xa9t\xc3\xa9", 4, "\xc3\xa9t\xc3"}));

// ---- Positions --------------------------------------------------------------------------------

struct PositionCase {
    std::string Name;
    std::vector<std::size_t> DescLengths;
    std::vector<int> ItemYs;  // the y of each item's first line
    std::vector<int> RestYs;  // the y of each continuation line, in order
    std::int64_t Total;       // GetTotalStartingPosition
};
void PrintTo(const PositionCase& c, std::ostream* os) { *os << c.Name; }

class GetTotalStartingPositionTest : public ::testing::TestWithParam<PositionCase> {};

// An item's first row is found by its sku column at x 32, and a continuation row by a description
// at x 140 on a new y.
TEST_P(GetTotalStartingPositionTest, LongDescriptionsTakeTwoLines) {
    PackList list;
    for (const std::size_t n : GetParam().DescLengths) {
        list.Items.push_back(Item{"sku", std::string(n, 'd'), 1, 1});
    }
    const std::string items = list.GenerateItems();
    std::vector<int> itemYs;
    std::vector<int> restYs;
    for (const std::string& line : lines(items)) {
        int x = 0;
        int y = 0;
        if (std::sscanf(line.c_str(), "^FO%d,%d", &x, &y) != 2) {
            continue;
        }
        if (x == 32) {
            itemYs.push_back(y);
        } else if (x == 140 && !itemYs.empty() && y != itemYs.back()) {
            restYs.push_back(y);
        }
    }
    EXPECT_EQ(itemYs, GetParam().ItemYs);
    EXPECT_EQ(restYs, GetParam().RestYs);
    EXPECT_EQ(list.GetTotalStartingPosition(), GetParam().Total);
    // No items gives no item text at all.
    EXPECT_EQ(items.empty(), GetParam().DescLengths.empty());
}

// Descriptions of up to 26 bytes take one row, and 27 or more take two, even at 100 bytes. Rows
// are 30 dots apart from 510, and the totals start at 600 plus 30 per row printed: TwoLong has
// four rows, so 720.
INSTANTIATE_TEST_SUITE_P(
    Cases, GetTotalStartingPositionTest,
    ::testing::Values(PositionCase{"NoItems", {}, {}, {}, 600},
                      PositionCase{"TwoShort", {4, 26}, {510, 540}, {}, 660},
                      PositionCase{"OneLong", {30}, {510}, {540}, 660},
                      PositionCase{"LongBetweenShort", {1, 27, 1}, {510, 540, 600}, {570}, 720},
                      PositionCase{"TwoLong", {27, 100}, {510, 570}, {540, 600}, 720}),
    [](const ::testing::TestParamInfo<PositionCase>& p) { return p.param.Name; });

// The sku is cut to 7 bytes and the first 26 bytes of the description print beside it, the other 4
// on the row 30 below; price, quantity and the line total 10 x 2 = $20.00 fill their columns. The
// final empty entry shows the text ends with a line feed.
TEST(GenerateItemsTest, LongItemPrintsCutsAndAmounts) {
    PackList list;
    list.Items.push_back(Item{"ABCDEFGHIJ", "abcdefghijklmnopqrstuvwxyz1234", 10, 2});
    EXPECT_THAT(lines(list.GenerateItems()),
                ElementsAre(text(32, 510, "ABCDEFG"), text(140, 510, "abcdefghijklmnopqrstuvwxyz"),
                            money(480, 510, "$10.00"), text(620, 510, "2"),
                            money(670, 510, "$20.00"), text(140, 540, "1234"), ""));
}

// Each pair prints its key at x 450 and its value at 570, starting at y 215 and moving 30 up per
// pair, so the ninth pair sits at 215 - 8 x 30 = -25 with no clamping. All pairs share one output
// line, and no pairs give an empty string.
TEST(GenerateCustomFieldsTest, GrowUpwardsOnOneLine) {
    PackList list;
    for (int i = 0; i < 9; ++i) {
        list.CustomFields.push_back(CustomField{"k" + std::to_string(i), "v" + std::to_string(i)});
    }
    const std::string got = list.GenerateCustomFields();
    const std::string firstThree = text(450, 215, "k0") + text(570, 215, "v0") +
                                   text(450, 185, "k1") + text(570, 185, "v1") +
                                   text(450, 155, "k2") + text(570, 155, "v2");

    EXPECT_EQ(got.find('\n'), std::string::npos);
    EXPECT_EQ(got.substr(0, firstThree.size()), firstThree);
    EXPECT_THAT(got, HasSubstr(text(450, -25, "k8") + text(570, -25, "v8")));
    EXPECT_EQ(PackList{}.GenerateCustomFields(), "");
}

// ---- Decoding ---------------------------------------------------------------------------------

struct DecodeCase {
    std::string Name;
    std::string Json;
    std::string WantError;  // empty: no error
    std::function<void(const PackList&)> Check;
};
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.Name; }

class DecodePackListTest : public ::testing::TestWithParam<DecodeCase> {};

// Check runs even after an error, to show what was filled anyway: a type mismatch leaves only the
// fields it affects empty, while malformed input, including a number beyond double range, fills
// nothing.
TEST_P(DecodePackListTest, FillsWhatItCan) {
    const PackListDecode got = DecodePackList(GetParam().Json);
    if (GetParam().WantError.empty()) {
        EXPECT_THAT(got.Outcome, IsOk());
    } else {
        ASSERT_FALSE(got.Outcome.has_value());
        EXPECT_THAT(got.Outcome.error().Message, HasSubstr(GetParam().WantError));
    }
    GetParam().Check(got.List);
}

// Key matching ignores letter case, but an exact spelling beats other matches whatever their
// order, and among repeated exact keys the last one wins.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodePackListTest,
    ::testing::Values(
        DecodeCase{"KeysIgnoreLetterCase",
                   R"({"ORDER_NUMBER":"A1","Tax":2.5,"WhiteLabel":true,
                       "To_Address":{"name":"N","STATE":"CA"},
                       "ITEMS":[{"sku":"S","DESC":"D","price":1.5,"qTy":3}],
                       "Custom_Fields":[{"KEY":"k","Value":"v"}],"Printer":"P"})",
                   "",
                   [](const PackList& l) {
                       EXPECT_EQ(l.OrderNumber, "A1");
                       EXPECT_EQ(l.Tax, 2.5);
                       EXPECT_TRUE(l.Whitelabel);
                       EXPECT_EQ(l.ToAddress.Name, "N");
                       EXPECT_EQ(l.ToAddress.State, "CA");
                       ASSERT_EQ(l.Items.size(), 1U);
                       EXPECT_EQ(l.Items[0].Sku, "S");
                       EXPECT_EQ(l.Items[0].Desc, "D");
                       EXPECT_EQ(l.Items[0].Price, 1.5);
                       EXPECT_EQ(l.Items[0].Qty, 3);
                       ASSERT_EQ(l.CustomFields.size(), 1U);
                       EXPECT_EQ(l.CustomFields[0].Key, "k");
                       EXPECT_EQ(l.CustomFields[0].Value, "v");
                       EXPECT_EQ(l.Printer, "P");
                   }},
        DecodeCase{"ExactKeyWinsWhateverTheOrder", R"({"tax":1,"TAX":2,"User":"x","user":"y"})", "",
                   [](const PackList& l) {
                       EXPECT_EQ(l.Tax, 1);
                       EXPECT_EQ(l.User, "y");
                   }},
        DecodeCase{"LaterKeyOfSameMatchWins", R"({"Tax":1,"TAX":2,"tax":3,"tax":4})", "",
                   [](const PackList& l) { EXPECT_EQ(l.Tax, 4); }},
        DecodeCase{"UnknownKeysIgnoredAtAnyDepth",
                   R"({"extra":{"items":[1,{"tax":9}],"order_number":"no"},"order_number":"yes",
                       "items":[{"Sku":"a","colour":{"r":[1,2]}}],"to_address":{"Country":"NZ"}})",
                   "",
                   [](const PackList& l) {
                       EXPECT_EQ(l.OrderNumber, "yes");
                       EXPECT_EQ(l.Tax, 0);
                       ASSERT_EQ(l.Items.size(), 1U);
                       EXPECT_EQ(l.Items[0].Sku, "a");
                   }},
        DecodeCase{"NullLeavesFieldsEmptyWithoutError",
                   R"({"tax":null,"items":null,"to_address":null,"user":null,"date":"d"})", "",
                   [](const PackList& l) {
                       EXPECT_EQ(l.Tax, 0);
                       EXPECT_TRUE(l.Items.empty());
                       EXPECT_EQ(l.Date, "d");
                   }},
        DecodeCase{"WrongTypesLeaveFieldsEmptyOthersStillFilled",
                   R"({"tax":"5","order_number":7,"whitelabel":"true","user":"u",
                       "to_address":"street","shipping_cost":4})",
                   "json: cannot unmarshal string into field tax of type number",
                   [](const PackList& l) {
                       // Only the first mismatch, tax, is named in the error; order_number,
                       // whitelabel and to_address are also left empty, and well-typed fields
                       // after them still fill.
                       EXPECT_EQ(l.Tax, 0);
                       EXPECT_EQ(l.OrderNumber, "");
                       EXPECT_FALSE(l.Whitelabel);
                       EXPECT_EQ(l.ToAddress.Name, "");
                       EXPECT_EQ(l.User, "u");
                       EXPECT_EQ(l.ShippingCost, 4);
                   }},
        DecodeCase{"WrongTypeInsideItemNamesItsPath",
                   R"({"items":[{"Sku":"s","Price":"9.99","Qty":{"n":1}},{"Sku":"t"}]})",
                   "json: cannot unmarshal string into field items.Price of type number",
                   [](const PackList& l) {
                       ASSERT_EQ(l.Items.size(), 2U);
                       EXPECT_EQ(l.Items[0].Sku, "s");
                       // A wrong-typed Price or Qty stays 0, but the item is kept and the next
                       // item still decodes.
                       EXPECT_EQ(l.Items[0].Price, 0);
                       EXPECT_EQ(l.Items[0].Qty, 0);
                       EXPECT_EQ(l.Items[1].Sku, "t");
                   }},
        DecodeCase{"NonObjectElementKeepsAnEmptyPlace", R"({"items":[3,null,{"Sku":"a"}]})",
                   "json: cannot unmarshal number into field items of type object",
                   [](const PackList& l) {
                       ASSERT_EQ(l.Items.size(), 3U);
                       // A number or null element still takes a place in the list, as a default
                       // Item.
                       EXPECT_EQ(l.Items[0].Sku, "");
                       EXPECT_EQ(l.Items[2].Sku, "a");
                   }},
        DecodeCase{"ObjectWhereArrayBelongs",
                   R"({"items":{"Sku":"a"},"custom_fields":"x","user":"u"})",
                   "json: cannot unmarshal object into field items of type array",
                   [](const PackList& l) {
                       // custom_fields given a string is left empty too, but only the items error
                       // is reported.
                       EXPECT_TRUE(l.Items.empty());
                       EXPECT_TRUE(l.CustomFields.empty());
                       EXPECT_EQ(l.User, "u");
                   }},
        DecodeCase{"NumberBeyondDoubleIsMalformed", R"({"user":"u","tax":1e400})",
                   "number overflow parsing '1e400'",
                   [](const PackList& l) { EXPECT_EQ(l.User, ""); }},
        DecodeCase{"TinyNumberUnderflowsToZero", R"({"discounts":-2e-400})", "",
                   [](const PackList& l) { EXPECT_EQ(l.Discounts, 0); }},
        DecodeCase{"LargeIntegersBecomeDoubles",
                   R"({"tax":18446744073709551615,"discounts":-9223372036854775808})", "",
                   [](const PackList& l) {
                       // 18446744073709551615 has no exact double and becomes 2^64, the nearest
                       // one, while -2^63 is exact.
                       EXPECT_EQ(l.Tax, 18446744073709551616.0);
                       EXPECT_EQ(l.Discounts, -9223372036854775808.0);
                   }},
        DecodeCase{"TopLevelArrayFillsNothing", R"([{"order_number":"a"}])",
                   "json: cannot unmarshal array into PackList",
                   [](const PackList& l) { EXPECT_EQ(l.OrderNumber, ""); }},
        DecodeCase{"TopLevelNullIsNoError", "null", "", [](const PackList&) {}},
        DecodeCase{"MalformedJsonFillsNothing", R"({"order_number":"a","tax":1,)", "parse error",
                   [](const PackList& l) { EXPECT_EQ(l.OrderNumber, ""); }},
        DecodeCase{"InvalidUtf8IsMalformed", "{\"user\":\"\xff\"}", "parse error",
                   [](const PackList& l) { EXPECT_EQ(l.User, ""); }},
        DecodeCase{"EmptyBodyIsEOF", "", "EOF", [](const PackList&) {}},
        DecodeCase{"WhiteSpaceBodyIsEOF", " \r\n\t", "EOF", [](const PackList&) {}},
        DecodeCase{"OnlyTheFirstValueIsRead", R"({"order_number":"a"} {"order_number":"b"} x)", "",
                   [](const PackList& l) { EXPECT_EQ(l.OrderNumber, "a"); }},
        DecodeCase{"EscapesDecoded", R"({"user":"a\"b\\c\u00e9\n"})", "",
                   [](const PackList& l) { EXPECT_EQ(l.User, "a\"b\\c\xc3\xa9\n"); }}),
    [](const ::testing::TestParamInfo<DecodeCase>& p) { return p.param.Name; });

struct ConsumedCase {
    std::string Json;
    std::size_t Want;
};
void PrintTo(const ConsumedCase& c, std::ostream* os) { *os << c.Json; }

class DecodePackListConsumedTest : public ::testing::TestWithParam<ConsumedCase> {};

TEST_P(DecodePackListConsumedTest, EndsAfterFirstValue) {
    EXPECT_EQ(DecodePackList(GetParam().Json).Consumed, GetParam().Want);
}

// Consumed counts the bytes up to the end of the first value, leading white space included and
// anything after it left out: '  {} {}' gives 4, '12 {}' gives 2 and 'null{}' gives 4.
INSTANTIATE_TEST_SUITE_P(Cases, DecodePackListConsumedTest,
                         ::testing::Values(ConsumedCase{"{}", 2}, ConsumedCase{"  {} {}", 4},
                                           ConsumedCase{R"({"a":[1]}{"b":2})", 9},
                                           ConsumedCase{"12 {}", 2}, ConsumedCase{"12", 2},
                                           ConsumedCase{"null{}", 4}, ConsumedCase{R"("s"x)", 3}));

TEST(DecodePackListTest, DeepNestingNeitherCrashesNorStopsTheRest) {
    // At a depth of 200000, the deep value under an unknown key is skipped, the one where Sku
    // expects text gives a type error, and order_number after both is still read; a run of
    // unclosed braces gives an error.
    constexpr std::size_t kDepth = 200000;
    const std::string deep = std::string(kDepth, '[') + std::string(kDepth, ']');
    const PackListDecode got = DecodePackList(R"({"extra":)" + deep + R"(,"items":[{"Sku":)" +
                                              deep + R"(}],"order_number":"a"})");
    ASSERT_FALSE(got.Outcome.has_value());
    EXPECT_THAT(got.Outcome.error().Message, HasSubstr("into field items.Sku of type text"));
    EXPECT_EQ(got.List.OrderNumber, "a");

    const PackListDecode open = DecodePackList(std::string(kDepth, '{'));
    EXPECT_FALSE(open.Outcome.has_value());
}

TEST(DecodePackListTest, ReplacedAddressStartsEmpty) {
    const PackListDecode got =
        DecodePackList(R"({"TO_ADDRESS":{"Name":"a","City":"c"},"to_address":{"Name":"b"}})");
    ASSERT_THAT(got.Outcome, IsOk());
    EXPECT_EQ(got.List.ToAddress.Name, "b");
    EXPECT_EQ(got.List.ToAddress.City, "");
}

}  // namespace
}  // namespace tb::zpl
