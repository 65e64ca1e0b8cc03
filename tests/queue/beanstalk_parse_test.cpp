/*
 * Checks the beanstalk client's parsing helpers on plain strings, with no socket. checkTubeName
 * accepts a tube name or refuses it with a message that repeats the name. parseReply reads one
 * reply from the front of a byte buffer and gives one of three results: an error, an empty
 * optional meaning more bytes are needed, or the reply's words and body with the number of bytes
 * it used. replyReason turns a reply's words into the text logged after a command, and
 * splitEndpoint separates host from port.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "queue/beanstalk_private.hpp"
#include "support/matchers.hpp"

namespace tb::queue {
namespace {

using ::testing::HasSubstr;

// Letters, digits and -+/;.$_() are allowed, up to 199 bytes, so the 199-byte name is the longest
// one accepted.
TEST(CheckTubeNameTest, AcceptsTheProtocolsCharacterSetUpTo199Bytes) {
    for (const std::string& name : std::vector<std::string>{"labels", "a", "A-Z+0/9;.$_()",
                                                            std::string(199, 'x'), "default"}) {
        EXPECT_THAT(checkTubeName(name), IsOk()) << name;
    }
}

// One byte over the limit is refused, and the message carries the whole name.
TEST(CheckTubeNameTest, RefusesLongNamesAndOtherCharactersNamingThem) {
    const std::string long200(200, 'x');
    EXPECT_EQ(checkTubeName(long200).error().Message,
              "tube name longer than 199 bytes: " + long200);
    // Blanks, control bytes, non-ASCII bytes, '*', ':' and an embedded NUL are each refused. The
    // NUL case is built with an explicit length of 4 because the char-pointer constructor would
    // stop at the NUL.
    for (const std::string& name :
         std::vector<std::string>{"bad name", "tab\there", "new\nline", "caf\xC3\xA9", "a*b", "a:b",
                                  std::string("nul\0", 4)}) {
        auto s = checkTubeName(name);
        ASSERT_FALSE(s) << name;
        EXPECT_EQ(s.error().Message,
                  "tube name with a character other than letters, digits and -+/;.$_(): " + name);
    }
}

struct ReplyCase {
    std::string Name;
    std::string Input;
    // Complete: the words, body and size; NeedMore: Words empty and Error empty.
    std::vector<std::string> Words;
    std::string Body;
    // The bytes of Input the reply takes: the header line, the body and the body's CRLF. Bytes
    // after that are left for the next call.
    std::size_t Size = 0;
    std::string Error;  // a fragment of the error
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.Name; }

class ParseReplyTest : public testing::TestWithParam<ReplyCase> {};

TEST_P(ParseReplyTest, ReadsOneReply) {
    const ReplyCase& c = GetParam();
    auto got = parseReply(c.Input);
    if (!c.Error.empty()) {
        // On an unexpected success, the message shows the first parsed word, or "need more" when
        // no reply was complete.
        ASSERT_FALSE(got) << "parsed as " << (got && *got ? (*got)->Value.Words[0] : "need more");
        EXPECT_THAT(got.error().Message, HasSubstr(c.Error));
        return;
    }
    ASSERT_THAT(got, IsOk());
    // An expected success with no words is the need-more outcome: no error and an empty optional.
    if (c.Words.empty()) {
        EXPECT_FALSE(got->has_value());
        return;
    }
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->Value.Words, c.Words);
    EXPECT_EQ((*got)->Value.Body, c.Body);
    // Size covers the header, the body and its CRLF. For "RESERVED 1 5\r\nhello\r\n" that is 14 +
    // 5 + 2 = 21.
    EXPECT_EQ((*got)->Size, c.Size);
}

// Eight bytes, built with an explicit length so the NUL stays. The body contains CRLFs of its own,
// so the parser must take the body by the header's size, not by searching for a line end: 14 + 8 +
// 2 = 24.
const std::string kBinary("a\r\nb\0\xff\r\n", 8);

ReplyCase complete(std::string name, std::string input, std::vector<std::string> words,
                   std::string body, std::size_t size) {
    return {std::move(name), std::move(input), std::move(words), std::move(body), size, ""};
}
ReplyCase needMore(std::string name, std::string input) {
    return {std::move(name), std::move(input), {}, "", 0, ""};
}
ReplyCase malformed(std::string name, std::string input, std::string error) {
    return {std::move(name), std::move(input), {}, "", 0, std::move(error)};
}

// A 253-byte line plus CRLF (255 bytes) parses, while 256 bytes without a line end are refused
// rather than waited on. A size of 67108864 waits for its body, but 67108865 is refused from the
// header alone. Sizes must be plain decimal digits that fit in 64 bits, and RESERVED needs exactly
// three words. A trailing "\r" waits for its line feed, but a bare line feed is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseReplyTest,
    testing::Values(
        complete("Reserved", "RESERVED 1 5\r\nhello\r\n", {"RESERVED", "1", "5"}, "hello", 21),
        complete("ReservedBinaryBodyWithLineEnds", "RESERVED 9 8\r\n" + kBinary + "\r\n",
                 {"RESERVED", "9", "8"}, kBinary, 24),
        complete("ReservedEmptyBody", "RESERVED 2 0\r\n\r\n", {"RESERVED", "2", "0"}, "", 16),
        complete("TrailingBytesAreLeftAlone", "RESERVED 1 1\r\nx\r\nDELETED\r\n",
                 {"RESERVED", "1", "1"}, "x", 17),
        complete("TimedOut", "TIMED_OUT\r\n", {"TIMED_OUT"}, "", 11),
        complete("Watching", "WATCHING 2\r\n", {"WATCHING", "2"}, "", 12),
        complete("LineJustUnderTheCap", std::string(253, 'A') + "\r\n", {std::string(253, 'A')}, "",
                 255),
        needMore("Empty", ""), needMore("HalfALine", "RESERV"),
        needMore("LineWithoutLineFeed", "TIMED_OUT\r"),
        needMore("BodyIncomplete", "RESERVED 1 5\r\nhel"),
        needMore("BodyWithoutItsCrlf", "RESERVED 1 5\r\nhello"),
        needMore("LargestJobHeaderAlone", "RESERVED 1 67108864\r\n"),
        malformed("JobBeyondTheLimit", "RESERVED 1 67108865\r\n",
                  "job of 67108865 bytes is larger than the 67108864-byte limit"),
        malformed("SizeBeyond64Bits", "RESERVED 1 99999999999999999999\r\n",
                  "malformed RESERVED line"),
        malformed("NegativeSize", "RESERVED 1 -5\r\n", "malformed RESERVED line"),
        malformed("SignedSize", "RESERVED 1 +5\r\n", "malformed RESERVED line"),
        malformed("MissingSize", "RESERVED 1\r\n", "malformed RESERVED line"),
        malformed("ExtraWord", "RESERVED 1 2 3\r\n", "malformed RESERVED line"),
        malformed("IdNotANumber", "RESERVED x 1\r\nx\r\n", "malformed RESERVED line"),
        malformed("BodyNotFollowedByCrlf", "RESERVED 1 1\r\nxyz", "job body not followed by CRLF"),
        malformed("BareLineFeed", "TIMED_OUT\n", "not ended by CRLF"),
        malformed("EmptyLine", "\r\n", "empty word"),
        malformed("DoubleBlank", "WATCHING  2\r\n", "empty word"),
        malformed("EndlessLine", std::string(256, 'A'), "reply line longer than 256 bytes")),
    [](const testing::TestParamInfo<ReplyCase>& p) { return p.param.Name; });

// Known single-word error replies map to fixed lower-case text. Anything else, even a known word
// followed by another word, is quoted as an unexpected reply with its words joined by a blank, and
// a control byte appears as a \x escape.
TEST(ReplyReasonTest, NamesTheServersAnswer) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"TIMED_OUT"}, "timeout"},
        {{"DEADLINE_SOON"}, "deadline soon"},
        {{"NOT_FOUND"}, "not found"},
        {{"NOT_IGNORED"}, "not ignored"},
        {{"BAD_FORMAT"}, "bad format"},
        {{"UNKNOWN_COMMAND"}, "unknown command"},
        {{"OUT_OF_MEMORY"}, "out of memory"},
        {{"INTERNAL_ERROR"}, "internal error"},
        {{"USING", "x"}, "unexpected reply \"USING x\""},
        {{"NOT_FOUND", "x"}, "unexpected reply \"NOT_FOUND x\""},
        {{"\x1b[2J"}, "unexpected reply \"\\x1b[2J\""},
    };
    for (const auto& [words, want] : cases) {
        EXPECT_EQ(replyReason(Reply{words, ""}), want);
    }
}

// An IPv6 host must be bracketed and comes back without brackets. An empty host is allowed, but a
// missing or empty port is an error.
TEST(SplitEndpointTest, HostAndPort) {
    struct Case {
        std::string In, Host, Port, Error;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1:11300", "127.0.0.1", "11300", ""},
        {"localhost:11300", "localhost", "11300", ""},
        {"[::1]:11300", "::1", "11300", ""},
        {":11300", "", "11300", ""},
        {"127.0.0.1", "", "", "missing port in address"},
        {"127.0.0.1:", "", "", "missing port in address"},
        {"", "", "", "missing port in address"},
        {"::1:11300", "", "", "too many colons in address"},
        {"[::1]", "", "", "missing port in address"},
        {"[::1:11300", "", "", "missing ']' in address"},
        {"[::1]x:1", "", "", "unexpected characters after ']' in address"},
    };
    for (const auto& c : cases) {
        auto got = splitEndpoint(c.In);
        if (c.Error.empty()) {
            ASSERT_THAT(got, IsOk()) << c.In;
            EXPECT_EQ(got->Host, c.Host) << c.In;
            EXPECT_EQ(got->Port, c.Port) << c.In;
        } else {
            ASSERT_FALSE(got) << c.In;
            EXPECT_EQ(got.error().Message, c.Error) << c.In;
        }
    }
}

}  // namespace
}  // namespace tb::queue
