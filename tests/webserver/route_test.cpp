/*
 * Tests the web server's request routing from end to end. A router built from the server's
 * `kRoutes` table either dispatches a request to a named handler or answers with a 301 redirect to
 * the cleaned, escaped path. Lower-level tests cover the helpers that decision relies on:
 * `RouteTable` matching, `CleanPath` normalisation, `ParseRequestTarget` splitting and decoding,
 * `EscapePath`, and `ResolveRedirect`.
 */
#include "webserver/route.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/matchers.hpp"
#include "webserver/route_private.hpp"
#include "webserver/routes.hpp"

namespace tb::webserver {
namespace {

// The server's table; handlers are their names here.
Router<std::string> serverRoutes() {
    Router<std::string> r;
    // Each entry's page handler serves every method, and a non-empty `Post` adds a separate POST
    // handler. An empty `Post` becomes `nullopt`, so POST falls back to the page.
    for (const RouteEntry& e : kRoutes) {
        // EXPECT rather than ASSERT, because gtest's fatal assertions only compile in functions
        // returning void.
        EXPECT_THAT(r.Handle(std::string(e.Pattern), std::string(e.Page),
                             e.Post.empty() ? std::nullopt : std::optional<std::string>(e.Post)),
                    IsOk());
    }
    return r;
}

struct RouteCase {
    std::string Name;
    std::string Method;
    std::string Path;  // decoded
    std::string Query;
    std::string WantRedirect;  // 301 target, or empty for a dispatch
    // Expected handler name on dispatch; left empty for redirect cases.
    std::string WantHandler;
};
// Makes gtest label a failing case by its name instead of dumping every field.
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.Name; }

class RouteTest : public testing::TestWithParam<RouteCase> {};

TEST_P(RouteTest, RedirectsOrPicksTheHandler) {
    const auto& c = GetParam();
    // A fresh router per case keeps the cases independent.
    const auto routes = serverRoutes();
    const auto d = routes.Route(c.Method, c.Path, c.Query);
    if (!c.WantRedirect.empty()) {
        ASSERT_EQ(d.Action, RouteAction::Redirect);
        EXPECT_EQ(d.Location, c.WantRedirect);
        // A redirect carries only `Location`; no handler may be attached.
        EXPECT_EQ(d.Target, nullptr);
        return;
    }
    // Streaming `Location` shows where an unexpected redirect pointed.
    ASSERT_EQ(d.Action, RouteAction::Dispatch) << d.Location;
    ASSERT_NE(d.Target, nullptr);
    EXPECT_EQ(*d.Target, c.WantHandler);
}

// Method matching is case-sensitive, so "post" gets the GET page. Methods without a handler
// (OPTIONS, PUT) also get the page. Any unmatched path reaches home. Redirects append the raw
// query unchanged. For example, "/x/../a b?c" cleans to "/a b?c" and escapes to "/a%20b%3Fc",
// because the decoded '?' belongs to the path.
INSTANTIATE_TEST_SUITE_P(
    Cases, RouteTest,
    testing::Values(
        RouteCase{"Root", "GET", "/", "", "", "home"},
        RouteCase{"RootPostPrints", "POST", "/", "", "", "homePost"},
        RouteCase{"RootOptionsIsThePage", "OPTIONS", "/", "", "", "home"},
        RouteCase{"MethodIsExact", "post", "/", "", "", "home"},
        RouteCase{"UnknownPathIsHome", "GET", "/nothing-here", "", "", "home"},
        RouteCase{"FaviconIsHome", "GET", "/favicon.ico", "", "", "home"},
        RouteCase{"PrintersSlashIsHome", "GET", "/printers/", "", "", "home"},
        RouteCase{"LoginSlashIsHome", "POST", "/login/", "", "", "homePost"},
        RouteCase{"Printers", "GET", "/printers", "", "", "getPrinters"},
        RouteCase{"LoginPost", "POST", "/login", "", "", "loginPost"},
        RouteCase{"LoginGet", "GET", "/login", "", "", "login"},
        RouteCase{"PacklistHasOneHandler", "POST", "/packlist", "", "", "printPacklist"},
        RouteCase{"ConfigPost", "POST", "/config", "", "", "editConfigPost"},
        RouteCase{"ConfigPut", "PUT", "/config", "", "", "editConfigGet"},
        RouteCase{"StaticSubtree", "GET", "/static/css/site.css", "", "", "staticFiles"},
        RouteCase{"StaticRoot", "GET", "/static/", "", "", "staticFiles"},
        RouteCase{"PrinterSubtree", "GET", "/printer/Label_Writer", "", "", "setPrinter"},
        RouteCase{"BlankInPathIsNoRedirect", "GET", "/a b", "", "", "home"},
        RouteCase{"StaticWithoutSlash", "GET", "/static", "", "/static/", ""},
        RouteCase{"PrinterWithoutSlash", "GET", "/printer", "", "/printer/", ""},
        RouteCase{"PrinterWithoutSlashKeepsQuery", "GET", "/printer", "x=1&y", "/printer/?x=1&y",
                  ""},
        RouteCase{"DotDot", "GET", "/a/../info", "", "/info", ""},
        RouteCase{"DotDotKeepsQuery", "POST", "/a/../info", "q=%20", "/info?q=%20", ""},
        RouteCase{"DoubleSlash", "GET", "//info", "", "/info", ""},
        RouteCase{"Dot", "GET", "/./info", "", "/info", ""},
        RouteCase{"TrailingDotDropsTheSlash", "GET", "/info/.", "", "/info", ""},
        RouteCase{"AboveRoot", "GET", "/../../x", "", "/x", ""},
        RouteCase{"TrailingSlashKept", "GET", "/a/..//static//", "", "/static/", ""},
        RouteCase{"StaticDotInOneHop", "GET", "/static/.", "", "/static/", ""},
        RouteCase{"RedirectEscapesPath", "GET", "/x/../a b?c", "", "/a%20b%3Fc", ""},
        RouteCase{"EmptyPath", "GET", "", "", "/", ""}),
    [](const testing::TestParamInfo<RouteCase>& p) { return p.param.Name; });

TEST(RouteTableTest, LongestSubtreeWinsAndExactBeatsSubtree) {
    RouteTable t;
    ASSERT_THAT(t.Add("/a/"), IsOk());
    ASSERT_THAT(t.Add("/a/b/"), IsOk());
    ASSERT_THAT(t.Add("/a/b/c"), IsOk());
    // `Match` returns the index in registration order; "/a/b/x" prefers the longer subtree "/a/b/"
    // (1) over "/a/" (0).
    EXPECT_EQ(t.Match("/a/b/x"), std::optional<std::size_t>(1));
    EXPECT_EQ(t.Match("/a/x"), std::optional<std::size_t>(0));
    EXPECT_EQ(t.Match("/a/b/c"), std::optional<std::size_t>(2));
    // "/a/b/c" is exact, so it does not cover "/a/b/c/d", which falls back to the subtree "/a/b/".
    EXPECT_EQ(t.Match("/a/b/c/d"), std::optional<std::size_t>(1));
    EXPECT_EQ(t.Match("/b"), std::nullopt);
    // "/a/b/c" is exact, so "/a/b/c/" is not a redirect target for it.
    EXPECT_EQ(t.Route("/a/b/c/", "").Action, RouteAction::Dispatch);
    // With no "/" pattern registered, an unmatched path yields NoRoute rather than a default.
    EXPECT_EQ(t.Route("/zzz", "").Action, RouteAction::NoRoute);
}

TEST(RouteTableTest, ExactPatternStopsTheSlashRedirect) {
    RouteTable t;
    ASSERT_THAT(t.Add("/tree"), IsOk());
    ASSERT_THAT(t.Add("/tree/"), IsOk());
    // Without the exact "/tree", this request would redirect to "/tree/".
    const auto d = t.Route("/tree", "");
    ASSERT_EQ(d.Action, RouteAction::Dispatch);
    EXPECT_EQ(d.Pattern, "/tree");
}

TEST(RouteTableTest, RejectsBadAndDuplicatePatterns) {
    RouteTable t;
    ASSERT_THAT(t.Add("/x"), IsOk());
    auto dup = t.Add("/x");
    ASSERT_FALSE(dup.has_value());
    EXPECT_EQ(dup.error().Message, "http: multiple registrations for /x");
    // A pattern must be non-empty and start with '/'.
    EXPECT_EQ(t.Add("").error().Message, "http: invalid pattern");
    EXPECT_EQ(t.Add("x/").error().Message, "http: invalid pattern");
}

struct CleanCase {
    std::string In;
    std::string Want;
};
class CleanPathTest : public testing::TestWithParam<CleanCase> {};
TEST_P(CleanPathTest, Cleans) {
    EXPECT_EQ(CleanPath(GetParam().In), GetParam().Want) << GetParam().In;
}
// Only whole "." and ".." segments are special, so "..." and ".b" survive. ".." at the root is
// dropped. A trailing slash is kept unless the path ends in "." or "..". Trace of
// "/a/b/../../c/./d/..": a and b are popped, c stays, "." is skipped, d is popped, leaving "/c".
INSTANTIATE_TEST_SUITE_P(Cases, CleanPathTest,
                         testing::Values(CleanCase{"", "/"}, CleanCase{"/", "/"},
                                         CleanCase{"a", "/a"}, CleanCase{"//", "/"},
                                         CleanCase{"/a/", "/a/"}, CleanCase{"/a//b", "/a/b"},
                                         CleanCase{"/a/./b/", "/a/b/"}, CleanCase{"/a/..", "/"},
                                         CleanCase{"/a/../", "/"}, CleanCase{"/../../x/", "/x/"},
                                         CleanCase{"/.../x", "/.../x"},
                                         CleanCase{"/a/.b/..c", "/a/.b/..c"},
                                         CleanCase{"/a/b/../../c/./d/..", "/c"},
                                         CleanCase{"/.", "/"}, CleanCase{"*", "/*"}));

TEST(ParseRequestTargetTest, SplitsAndDecodes) {
    struct Case {
        std::string In, Path, Query;
    };
    for (const auto& c :
         {Case{"/a%20b?x=%20&y", "/a b", "x=%20&y"}, Case{"/a+b", "/a+b", ""},
          Case{"/a%2F..%2Finfo", "/a/../info", ""}, Case{"/?", "/", ""}, Case{"*", "*", ""},
          Case{"http://host:8080/p/q?z=1", "/p/q", "z=1"}, Case{"http://host", "", ""},
          Case{"mailto:x", "", ""}, Case{"//x/y", "//x/y", ""}}) {
        auto got = ParseRequestTarget(c.In);
        ASSERT_THAT(got, IsOk()) << c.In;
        EXPECT_EQ(got->Path, c.Path) << c.In;
        EXPECT_EQ(got->RawQuery, c.Query) << c.In;
    }
}

TEST(ParseRequestTargetTest, RejectsBadTargets) {
    struct Case {
        std::string In, Error;
    };
    // Rejected inputs include malformed escapes, targets that are neither '/'-rooted nor absolute,
    // empty input, and control bytes including DEL (0x7f).
    for (const auto& c :
         {Case{"/%zz", R"(invalid URL escape "%zz")"}, Case{"/a%4", R"(invalid URL escape "%4")"},
          Case{"/a%", R"(invalid URL escape "%")"}, Case{"a/b", "invalid URI for request"},
          Case{":x", "invalid URI for request"}, Case{"", "invalid URI for request"},
          Case{std::string("/a\x01", 3), "invalid control character in URL"},
          Case{"/a\x7f", "invalid control character in URL"}}) {
        auto got = ParseRequestTarget(c.In);
        ASSERT_FALSE(got.has_value()) << c.In;
        EXPECT_EQ(got.error().Message, c.Error);
    }
}

TEST(EscapePathTest, KeepsSlashesAndSubDelimiters) {
    // '/', unreserved characters and most sub-delimiters pass through.
    EXPECT_EQ(EscapePath("/$&+,:;=@-_.~/az09"), "/$&+,:;=@-_.~/az09");
    // Non-ASCII bytes are escaped one byte at a time in uppercase hex. '?', '#', '%' and '!' are
    // escaped as well.
    EXPECT_EQ(EscapePath("/a b/\xc3\xbc?#%!"), "/a%20b/%C3%BC%3F%23%25%21");
}

TEST(ResolveRedirectTest, ResolvesLocalTargetsOnly) {
    struct Case {
        std::string From, Target, Want;
    };
    // Relative targets resolve against `From`'s directory, then are cleaned and escaped. Trace:
    // "/a/b" plus "../c?x=1" joins to "/a/../c" and cleans to "/c", with the query appended as-is,
    // even an invalid one like "%zz". An empty target gives the directory "/a/". Targets with a
    // scheme, a "//host" authority, a "1a:" prefix or a bad path escape come back unchanged, while
    // "///a/../b" is treated as local.
    for (const auto& c :
         {Case{"/", "/", "/"}, Case{"/a/b", "c", "/a/c"}, Case{"/a/b/", "c", "/a/b/c"},
          Case{"/a/b", "../c?x=1", "/c?x=1"}, Case{"/a/b", "", "/a/"}, Case{"/login", "/", "/"},
          Case{"/x", "/a/./b/", "/a/b/"}, Case{"/x", "/a/../b?%zz", "/b?%zz"},
          Case{"/x", "/\xc3\xbc", "/%C3%BC"},
          Case{"/x", "http://example.com/a/../b", "http://example.com/a/../b"},
          Case{"/x", "//host/a/../b", "//host/a/../b"}, Case{"/x", "///a/../b", "/b"},
          Case{"/x", "1a:b", "1a:b"}, Case{"/x", "/%zz/../a", "/%zz/../a"}}) {
        EXPECT_EQ(ResolveRedirect(c.From, c.Target), c.Want) << c.From << " -> " << c.Target;
    }
}

}  // namespace
}  // namespace tb::webserver
