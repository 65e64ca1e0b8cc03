/*
 * Checks ASCII-only case folding and comparison, percent encoding and decoding, removal of a
 * leading bracketed error tag, and the TIFF signature check.
 */
#include "common/text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/signatures.hpp"

namespace tb {
namespace {

using namespace std::string_view_literals;

TEST(TextTest, CaseFoldingTouchesOnlyAsciiLetters) {
    // Only the letters A to Z change. The neighbouring characters @ [ ` { and non-ASCII bytes stay
    // as they are.
    EXPECT_EQ(ToLowerAscii("Content-TYPE: \xC3\x84@[`{Z"), "content-type: \xC3\x84@[`{z");
    struct Case {
        std::string_view A, B;
        bool Equal;
    };
    for (const Case c :
         {Case{"Content-Disposition", "content-disposition", true}, Case{"", "", true},
          Case{"a", "A ", false}, Case{"\xC3\x84", "\xC3\xA4", false},  // not Unicode folding
          Case{"@", "`", false}, Case{"[", "{", false}}) {
        EXPECT_EQ(EqualsIgnoreCase(c.A, c.B), c.Equal) << c.A << " / " << c.B;
    }
}

TEST(TextTest, PercentCodingRoundTripsEveryByte) {
    std::string all;
    for (int i = 0; i < 256; ++i) {
        all += static_cast<char>(i);
    }
    // With IsAsciiAlnum as the keep test, 62 bytes (10 digits and 52 letters) pass through. The
    // other 194 bytes become three-character %XX escapes in upper-case hex.
    const std::string encoded = PercentEncode(all, IsAsciiAlnum);
    EXPECT_EQ(encoded.size(), 62U + 3U * 194U);
    EXPECT_NE(encoded.find("%00%01"), std::string::npos);
    EXPECT_NE(encoded.find("%FF"), std::string::npos);
    EXPECT_TRUE(HasValidPercentEscapes(encoded));
    EXPECT_EQ(PercentDecode(encoded, false).value(), all);

    // The flag turns on form decoding: true makes + a space, false keeps it. %2B gives + either
    // way.
    EXPECT_EQ(PercentDecode("a+b%2B", true).value(), "a b+");
    EXPECT_EQ(PercentDecode("a+b%2B", false).value(), "a+b+");
    // A percent sign needs exactly two hex digits after it. A lone, short or non-hex escape is
    // refused by both functions.
    for (const std::string_view bad : {"%", "%4", "%4g", "x%zz", "100%"}) {
        EXPECT_FALSE(HasValidPercentEscapes(bad)) << bad;
        EXPECT_FALSE(PercentDecode(bad, false)) << bad;
    }
    EXPECT_EQ(PercentDecode("%4g", false).error().Message, "invalid URL escape \"%4g\"");
}

TEST(TextTest, ErrorTagsAreDropped) {
    // Only a tag at the very start is dropped, together with the space after it. A tag later in
    // the text, or one that is never closed, stays.
    EXPECT_EQ(WithoutErrorTag("[json.exception.parse_error.101] parse error at line 1"),
              "parse error at line 1");
    EXPECT_EQ(WithoutErrorTag("no tag [x] here"), "no tag [x] here");
    EXPECT_EQ(WithoutErrorTag("[unclosed tag"), "[unclosed tag");
    EXPECT_EQ(WithoutErrorTag(""), "");
}

TEST(TextTest, TiffSignaturesInBothByteOrders) {
    // The sv literals keep their embedded NUL bytes. The check needs the four bytes II*\0 or
    // MM\0*, so three bytes, or MM followed by *\0, fail.
    EXPECT_TRUE(HasTiffSignature("II*\0rest"sv));
    EXPECT_TRUE(HasTiffSignature("MM\0*"sv));
    EXPECT_FALSE(HasTiffSignature("II*"sv));
    EXPECT_FALSE(HasTiffSignature("MM*\0"sv));
    EXPECT_FALSE(HasTiffSignature(""sv));
}

}  // namespace
}  // namespace tb
