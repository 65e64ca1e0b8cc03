/*
 * Tests the form layer: ParseQuery splits a query into ordered, multi-valued fields and reports
 * one error while keeping the good pairs. QueryEscape and QueryUnescape must round trip. ReadForm
 * and the streaming FormReader put urlencoded body values ahead of query values and read a body
 * only for certain methods and content types. ParseMediaType parses Content-Type and
 * Content-Disposition values and names the problem when it fails. Most tests are table-driven, and
 * each case's name or input is streamed into the failure message.
 */
#include "webserver/forms.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/matchers.hpp"
#include "webserver/media_type.hpp"

namespace tb::webserver {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// The exact lowercase media type, for tests where the spelling of the type is not what is being
// checked.
constexpr std::string_view kUrlEncoded = "application/x-www-form-urlencoded";

TEST(ParseQueryTest, KeepsOrderAndSkipsBadPairs) {
    // Error is the single message expected from ParseQuery. It is empty when the query parses
    // cleanly.
    struct Case {
        std::string Name, Query;
        FormValues Want;
        std::string Error;
    };
    // Worked cases: in "&&a&=x&" the empty pairs are skipped, "a" with no '=' gives an empty
    // value, and "=x" gives an empty name. In "a==b" only the first '=' splits. A pair holding ';'
    // is dropped whole, but later pairs are still read. In "%4=1&b=%" both pairs fail, and the
    // error names the first bad escape.
    for (const auto& c : std::vector<Case>{
             {"Repeated", "a=1&b=2&a=3", {{"a", {"1", "3"}}, {"b", {"2"}}}, ""},
             {"PlusAndPercent", "a+b=c+d%21%2b", {{"a b", {"c d!+"}}}, ""},
             {"EmptyPairsAndNames", "&&a&=x&", {{"a", {""}}, {"", {"x"}}}, ""},
             {"FirstEqualsSplits", "a==b", {{"a", {"=b"}}}, ""},
             {"Semicolon", "a=1;b=2&c=3", {{"c", {"3"}}}, "invalid semicolon separator in query"},
             {"BadEscapeInValue", "a=%zz&b=2", {{"b", {"2"}}}, R"(invalid URL escape "%zz")"},
             {"BadEscapeInName", "%4=1&b=%", {}, R"(invalid URL escape "%4")"},
         }) {
        const ParsedQuery got = ParseQuery(c.Query);
        EXPECT_EQ(got.Values, c.Want) << c.Name;
        EXPECT_EQ(got.Error, c.Error) << c.Name;
    }
}

TEST(ParseQueryTest, DropsPairsBeyondTheLimit) {
    // The limit is 3 and the pairs are a=1, a=2, an empty pair, b=3 and c=4. The result keeps b=3
    // and drops c=4, so the empty pair is not counted toward the limit.
    const ParsedQuery got = ParseQuery("a=1&a=2&&b=3&c=4", 3);
    EXPECT_EQ(got.Values, (FormValues{{"a", {"1", "2"}}, {"b", {"3"}}}));
    EXPECT_EQ(got.Error, "too many fields in query");
}

TEST(QueryEscapeTest, RoundTrips) {
    // The input mixes space, reserved characters, two non-ASCII bytes and the unreserved "~._-".
    const std::string all = "a b+&=%/?\xc3\xa9~._-";
    // Space becomes '+', reserved characters and each non-ASCII byte become %XX with uppercase
    // hex, and "~._-" pass through unchanged.
    EXPECT_EQ(QueryEscape(all), "a+b%2B%26%3D%25%2F%3F%C3%A9~._-");
    auto back = QueryUnescape(QueryEscape(all));
    ASSERT_THAT(back, IsOk());
    EXPECT_EQ(*back, all);
}

TEST(ReadFormTest, UrlEncodedBodyValuesComeBeforeQueryValues) {
    // The query is "label=q&printer=P2" and the body is "label=b1&label=b2&dpi=300". Fields from
    // both are merged under the same names.
    const Form f = ReadForm("POST", "label=q&printer=P2", "application/x-www-form-urlencoded",
                            "label=b1&label=b2&dpi=300");
    // Body values come first in their own order, then the query's value.
    EXPECT_THAT(f.Values("label"), ElementsAre("b1", "b2", "q"));
    // Get returns the first value, so a body field shadows the query field of the same name.
    EXPECT_EQ(f.Get("label"), "b1");
    EXPECT_EQ(f.Get("printer"), "P2");
    EXPECT_EQ(f.Get("dpi"), "300");
    // An absent name gives an empty string and an empty list. An urlencoded form has no file
    // parts, so File is null.
    EXPECT_EQ(f.Get("missing"), "");
    EXPECT_THAT(f.Values("missing"), IsEmpty());
    EXPECT_EQ(f.File("label"), nullptr);
    EXPECT_EQ(f.BodyError(), "");
}

TEST(ReadFormTest, BodyIsReadOnlyForFormMethodsAndType) {
    struct Case {
        std::string Method, ContentType;
        bool BodySeen;
    };
    // Only POST, PUT and PATCH are accepted, and the method is matched case-sensitively, so "post"
    // fails. The media type is compared without regard to case, parameters and a trailing ';' are
    // allowed, and an unparseable parameter ("; x") makes the body be ignored.
    for (const auto& c : {Case{"POST", "application/x-www-form-urlencoded", true},
                          Case{"PUT", "Application/X-WWW-Form-URLEncoded; charset=UTF-8", true},
                          Case{"PATCH", "application/x-www-form-urlencoded;", true},
                          Case{"GET", "application/x-www-form-urlencoded", false},
                          Case{"post", "application/x-www-form-urlencoded", false},
                          Case{"POST", "text/plain", false}, Case{"POST", "", false},
                          Case{"POST", "application/x-www-form-urlencoded; x", false}}) {
        // The query is empty, so "a" can only come from the body.
        const Form f = ReadForm(c.Method, "", c.ContentType, "a=1");
        EXPECT_EQ(f.Get("a") == "1", c.BodySeen) << c.Method << " " << c.ContentType;
    }
}

TEST(ReadFormTest, UrlEncodedBodyOverTenMiBGivesNoBodyField) {
    // 10 MiB is 10,485,760 bytes. A body of "a=" plus limit-2 'x' bytes is exactly at the limit
    // and is read.
    const std::size_t limit = std::size_t{10} << 20;
    std::string body = "a=" + std::string(limit - 2, 'x');
    const Form atLimit = ReadForm("POST", "q=1", kUrlEncoded, body);
    EXPECT_EQ(atLimit.Get("a").size(), limit - 2);
    EXPECT_EQ(atLimit.BodyError(), "");

    // One byte over the limit drops the whole body, not just its tail. The query is still read,
    // and BodyError explains why the body was dropped.
    body += 'x';
    const Form over = ReadForm("POST", "q=1&a=fromquery", kUrlEncoded, body);
    EXPECT_THAT(over.Values("a"), ElementsAre("fromquery"));
    EXPECT_EQ(over.Get("q"), "1");
    EXPECT_EQ(over.BodyError(), "http: POST too large");
}

TEST(FormReaderTest, StreamedBodyEqualsOneShot) {
    // %0A decodes to a newline, %5B%5D to "[]", and '+' to a space.
    const std::string body = "label=QUJD%0A&label%5B%5D=x+y&printer=Label_Writer";
    FormReader reader("POST", "z=1", kUrlEncoded);
    ASSERT_TRUE(reader.WantsBody());
    // One byte per Feed splits every escape and separator across calls, so the reader must carry
    // partial input over to the next call.
    for (const char c : body) {
        ASSERT_THAT(reader.Feed(std::string_view(&c, 1)), IsOk());
    }
    // Finish comes after the last Feed and returns the merged form, the same as ReadForm on the
    // whole body.
    const Form streamed = reader.Finish();
    const Form once = ReadForm("POST", "z=1", kUrlEncoded, body);
    EXPECT_EQ(streamed.AllValues(), once.AllValues());
    EXPECT_EQ(streamed.Get("label"), "QUJD\n");
    EXPECT_EQ(streamed.Get("label[]"), "x y");
}

TEST(FormReaderTest, NoBodyWantedForOtherContent) {
    // JSON is not a form type, so WantsBody is false. Finish still returns the query fields.
    FormReader reader("POST", "a=1", "application/json");
    EXPECT_FALSE(reader.WantsBody());
    const Form f = reader.Finish();
    EXPECT_EQ(f.Get("a"), "1");
}

TEST(ParseMediaTypeTest, ReadsTypesAndParameters) {
    // In a quoted value, a backslash followed by a quote becomes a quote, while the other
    // backslashes here stay as written.
    auto cd = ParseMediaType(R"(form-data; name="file"; filename="C:\dir\a \"b\".png")");
    ASSERT_THAT(cd, IsOk());
    EXPECT_EQ(cd->Type, "form-data");
    EXPECT_EQ(cd->Params["name"], "file");
    EXPECT_EQ(cd->Params["filename"], R"(C:\dir\a "b".png)");

    // The type and parameter names are lowercased, spaces around ';' are allowed, and a trailing
    // ';' is accepted.
    auto ct = ParseMediaType("Multipart/Form-Data ; BOUNDARY=----x;");
    ASSERT_THAT(ct, IsOk());
    EXPECT_EQ(ct->Type, "multipart/form-data");
    EXPECT_EQ(ct->Params["boundary"], "----x");

    // The extended "filename*" form is percent-decoded from its charset''value syntax and stored
    // under the plain name.
    auto ext = ParseMediaType("form-data; name=f; filename*=UTF-8''%C3%A9t%C3%A9.png");
    ASSERT_THAT(ext, IsOk());
    EXPECT_EQ(ext->Params["filename"], "\xc3\xa9t\xc3\xa9.png");

    // Continuations name*0 and name*1 are joined in order, whether their parts are quoted or not.
    auto cont = ParseMediaType("form-data; name*0=\"ab\"; name*1=cd");
    ASSERT_THAT(cont, IsOk());
    EXPECT_EQ(cont->Params["name"], "abcd");
}

TEST(ParseMediaTypeTest, NamesTheProblem) {
    struct Case {
        std::string In, Error;
    };
    // Each case gives a malformed input and the exact message expected. The "A=2" case shows that
    // parameter names clash regardless of case.
    for (const auto& c : {Case{"", "mime: no media type"}, Case{"/plain", "mime: no media type"},
                          Case{"text plain", "mime: expected slash after first token"},
                          Case{"text/", "mime: expected token after slash"},
                          Case{"text/plain/x", "mime: unexpected content after media subtype"},
                          Case{"text/plain; a", "mime: invalid media parameter"},
                          Case{"text/plain; a=\"open", "mime: invalid media parameter"},
                          Case{"text/plain; a=1; A=2", "mime: duplicate parameter name"}}) {
        auto got = ParseMediaType(c.In);
        ASSERT_FALSE(got.has_value()) << c.In;
        EXPECT_EQ(got.error().Message, c.Error) << c.In;
    }
    // A duplicate name is rejected only when its values differ.
    EXPECT_THAT(ParseMediaType("text/plain; a=1; a=1"), IsOk());  // the same value twice is fine
}

}  // namespace
}  // namespace tb::webserver
