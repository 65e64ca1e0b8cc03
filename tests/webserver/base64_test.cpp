/*
 * Checks the standard and URL-safe base64 codecs. In a table of decode inputs, each input gives
 * either the expected bytes or the exact error, which names the input byte offset where decoding
 * failed. Two further tests cover round trips for every length and the two alphabets. Decoding
 * skips CR and LF, requires padding, and rejects anything after the padding.
 */
#include "common/base64.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/matchers.hpp"

namespace tb {
namespace {

// Want is compared only when WantError is empty; otherwise the error message must match exactly.
struct DecodeCase {
    std::string Name;
    std::string In;
    std::string Want;  // decoded bytes when WantError is empty
    std::string WantError;
};
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.Name; }

class DecodeBase64Test : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeBase64Test, DecodesOrNamesTheBadByte) {
    const auto& c = GetParam();
    auto got = DecodeBase64(c.In);
    if (c.WantError.empty()) {
        ASSERT_THAT(got, IsOk());
        EXPECT_EQ(*got, c.Want);
    } else {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().Message, c.WantError);
    }
}

// Builds the exact error text for a byte offset, counted over the raw input including skipped line
// breaks.
const auto err = [](int at) { return "illegal base64 data at input byte " + std::to_string(at); };

// For a short final quantum, the offset is the input length minus its data characters. QUJDQQ\n is
// 7 bytes with 2 in the last quantum, giving 5, and Q\nQ gives 3 - 2 = 1. Other errors point at
// the offending byte, such as the = at 2 in PadThenData, or at the end, as with QQ= and its
// missing second pad. Leftover bits in the last character are ignored, so QR== still gives A.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeBase64Test,
    testing::Values(
        DecodeCase{"Empty", "", "", ""}, DecodeCase{"OnlyLineBreaks", "\r\n\n", "", ""},
        DecodeCase{"OneByte", "QQ==", "A", ""}, DecodeCase{"TwoBytes", "QUI=", "AB", ""},
        DecodeCase{"ThreeBytes", "QUJD", "ABC", ""},
        DecodeCase{"FourBytes", "QUJDRA==", "ABCD", ""},
        DecodeCase{"BinaryBytes", "+/8=", "\xfb\xff", ""},
        DecodeCase{"LineBreaksEverywhere", "\r\nQU\nJ\r\nD\nQ\r\nQ=\r\n=\n", "ABCA", ""},
        DecodeCase{"LeftoverBitsIgnored", "QR==", "A", ""},
        DecodeCase{"LeftoverBitsIgnoredTwoChars", "QUJ=", "AB", ""},
        // Short final quantum: the position is where the quantum began, counting line breaks
        // inside it backwards from the end.
        DecodeCase{"NoPaddingTwo", "QQ", "", err(0)},
        DecodeCase{"NoPaddingAfterWholeQuantum", "QUJDQQ", "", err(4)},
        DecodeCase{"NoPaddingThree", "QUJ", "", err(0)}, DecodeCase{"SingleChar", "Q", "", err(0)},
        DecodeCase{"NoPaddingTrailingNewline", "QUJDQQ\n", "", err(5)},
        DecodeCase{"NoPaddingNewlineInside", "Q\nQ", "", err(1)},
        DecodeCase{"HalfPadding", "QQ=", "", err(3)},
        DecodeCase{"HalfPaddingThenNewline", "QQ=\n", "", err(4)},
        DecodeCase{"PadThenData", "QQ=A", "", err(2)}, DecodeCase{"PadFirst", "=", "", err(0)},
        DecodeCase{"PadSecond", "Q===", "", err(1)},
        DecodeCase{"PadAfterWholeQuantum", "QUJD=", "", err(4)},
        DecodeCase{"DataAfterPadding", "QQ==QUJD", "", err(4)},
        DecodeCase{"DataAfterPaddingAndNewline", "QUI=\nQ", "", err(5)},
        DecodeCase{"ExtraPadding", "QUI==", "", err(4)},
        DecodeCase{"IllegalChar", "QU!D", "", err(2)}, DecodeCase{"Blank", "QUJD QUJD", "", err(4)},
        DecodeCase{"UrlAlphabetRejected", "-_8=", "", err(0)},
        DecodeCase{"HighByte", "QUJ\xff", "", err(3)}),
    [](const testing::TestParamInfo<DecodeCase>& p) { return p.param.Name; });

// The inputs are the last n of the 256 byte values, for n from 0 to 256. This covers the empty
// input and every remainder modulo 3.
TEST(EncodeBase64Test, RoundTripsEveryLength) {
    std::string all;
    for (int i = 0; i < 256; ++i) {
        all += static_cast<char>(i);
    }
    for (std::size_t n = 0; n <= all.size(); ++n) {
        const std::string in = all.substr(all.size() - n);
        const std::string enc = EncodeBase64(in);
        // The padded length rounds up to whole quanta: n = 4 gives (4 + 2) / 3 * 4 = 8 characters.
        EXPECT_EQ(enc.size(), (n + 2) / 3 * 4);
        auto dec = DecodeBase64(enc);
        ASSERT_THAT(dec, IsOk());
        EXPECT_EQ(*dec, in);
        auto urlDec = DecodeBase64Url(EncodeBase64Url(in));
        ASSERT_THAT(urlDec, IsOk());
        EXPECT_EQ(*urlDec, in);
    }
}

// The URL alphabet uses - and _ in place of + and / and keeps = padding. Its decoder rejects + at
// byte 0 and rejects unpadded input.
TEST(EncodeBase64Test, AlphabetsDifferOnlyInTwoCharacters) {
    EXPECT_EQ(EncodeBase64("\xfb\xff"), "+/8=");
    EXPECT_EQ(EncodeBase64Url("\xfb\xff"), "-_8=");
    EXPECT_EQ(EncodeBase64Url("hello"), "aGVsbG8=");  // a five-letter flash text: one "="
    auto bad = DecodeBase64Url("+/8=");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().Message, "illegal base64 data at input byte 0");
    EXPECT_FALSE(DecodeBase64Url("aGVsbG8").has_value());
}

}  // namespace
}  // namespace tb
