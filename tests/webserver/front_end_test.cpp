// The front end as a request-to-reply function: routing, reply conventions and the print
// endpoints, with lpr replaced by a recording runner.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "support/capture_sink.hpp"
#include "support/recording_runner.hpp"
#include "webserver/handlers.hpp"
#include "webserver/handlers_private.hpp"
#include "webserver/reply.hpp"

namespace tb::webserver {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A small ZPL label used as the print payload. Tests compare lpr's job bytes against it.
constexpr std::string_view kZpl = "^XA^FO50,50^ADN,36,20^FDHello^FS^XZ\n";

// One form field. The helpers below turn a list of these into a request body in either encoding.
struct Field {
    std::string Name;
    std::string Value;
    std::string Filename;  // non-empty: a file part
};

// Only ASCII letters, digits and "-_.~" pass through unencoded. This matters for Base64 values,
// whose '+', '/' and '=' would otherwise be altered by form decoding, with '+' becoming a space.
std::string urlEncode(std::string_view s) {
    return PercentEncode(
        s, [](char c) { return IsAsciiAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; });
}

// Joins the fields as name=value pairs with '&'. Filename is ignored because urlencoded bodies
// have no files.
Request urlEncodedPost(std::string target, const std::vector<Field>& fields) {
    Request req;
    req.Method = "POST";
    req.Target = std::move(target);
    req.Header.Set("Content-Type", "application/x-www-form-urlencoded");
    for (const auto& f : fields) {
        // A separator is placed only between pairs, never at the start.
        if (!req.Body.empty()) {
            req.Body += '&';
        }
        req.Body += urlEncode(f.Name) + "=" + urlEncode(f.Value);
    }
    return req;
}

// Uses the fixed boundary "XyZzY", so a Value must not contain "--XyZzY". A field with a Filename
// becomes a file part with an octet-stream type.
Request multipartPost(std::string target, const std::vector<Field>& fields) {
    Request req;
    req.Method = "POST";
    req.Target = std::move(target);
    req.Header.Set("Content-Type", "multipart/form-data; boundary=XyZzY");
    for (const auto& f : fields) {
        req.Body += "--XyZzY\r\nContent-Disposition: form-data; name=\"" + f.Name + "\"";
        if (!f.Filename.empty()) {
            req.Body +=
                "; filename=\"" + f.Filename + "\"\r\nContent-Type: application/octet-stream";
        }
        // The blank line ends the part headers. The trailing CRLF belongs to the next delimiter,
        // so it is not part of the value.
        req.Body += "\r\n\r\n" + f.Value + "\r\n";
    }
    // The closing delimiter ends the body. Without it the multipart reader treats the body as
    // unterminated, as one test below relies on.
    req.Body += "--XyZzY--\r\n";
    return req;
}

// A bare request with no headers or body. The method can be overridden for OPTIONS, DELETE or a
// body-less POST.
Request get(std::string target, std::string method = "GET") {
    Request req;
    req.Method = std::move(method);
    req.Target = std::move(target);
    return req;
}

// An 8-bit greyscale PNG, built here so the test shows its pixels.
std::string png(int width, int height, unsigned char grey) {
    // PNG stores integers as big-endian 32-bit values, so this appends the most significant byte
    // first.
    auto be32 = [](std::string& s, std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            s += static_cast<char>((v >> static_cast<unsigned>(shift)) & 0xFFU);
        }
    };
    // Each chunk is the length of its data alone, then the type and data, then a CRC-32 computed
    // over the type and data together.
    auto chunk = [&](std::string& out, const char* type, const std::string& data) {
        be32(out, static_cast<std::uint32_t>(data.size()));
        const std::string typed = std::string(type) + data;
        out += typed;
        be32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(typed.data()),
                                                   static_cast<uInt>(typed.size()))));
    };
    std::string raw;
    // Each scanline starts with filter byte 0 (none), followed by one grey byte per pixel.
    for (int y = 0; y < height; ++y) {
        raw += '\0';
        raw.append(static_cast<std::size_t>(width), static_cast<char>(grey));
    }
    // compressBound gives the worst-case size. compress writes zlib-format data and lowers len to
    // the real size, which resize then keeps.
    uLongf len = compressBound(raw.size());
    std::string z(len, '\0');
    compress(reinterpret_cast<Bytef*>(z.data()), &len, reinterpret_cast<const Bytef*>(raw.data()),
             raw.size());
    z.resize(len);
    std::string ihdr;
    be32(ihdr, static_cast<std::uint32_t>(width));
    be32(ihdr, static_cast<std::uint32_t>(height));
    // The rest of IHDR: bit depth 8, colour type 0 (greyscale), then compression, filter and
    // interlace methods, all 0.
    ihdr += std::string("\x08\x00\x00\x00\x00", 5);
    std::string out = "\x89PNG\r\n\x1a\n";
    chunk(out, "IHDR", ihdr);
    chunk(out, "IDAT", z);
    chunk(out, "IEND", "");
    return out;
}

// One recorded lpr call. Bytes holds the contents of the job file that was passed as the last
// argument.
struct Job {
    std::vector<std::string> Args;  // lpr's arguments without the job file
    std::string Bytes;
};

class FrontEndTest : public ::testing::Test {
protected:
    FrontEndTest() {
        // The lowercase queue name "zebra" is what the print tests expect in lpr's "-P" argument.
        config_.SetPrinter("zebra");
        config_.Version = "1.2.3";
        config_.BuildDate = "20261216.010203";
        // The front end is built after the config is set, from a context that refers to these
        // fixture members.
        frontEnd_ = NewFrontEnd(ctx_);
    }

    // As the connection delivers it: the body in small pieces through the front end's reader.
    Response serve(Request req, std::size_t piece = 7) {
        // With no body, no reader is opened and Serve sees the request as it was built.
        if (!req.Body.empty()) {
            // The body is taken out of the request so that it reaches the front end only through
            // OpenBody, Append and Finish(req), the path a connection uses.
            std::string body = std::move(req.Body);
            req.Body.clear();
            auto reader = frontEnd_->OpenBody(req);
            // The default piece size of 7 bytes splits boundaries, escapes and Base64 across
            // Append calls. substr shortens the last piece.
            for (std::size_t i = 0; i < body.size(); i += piece) {
                EXPECT_TRUE(reader->Append(std::string_view(body).substr(i, piece)));
            }
            EXPECT_TRUE(reader->Finish(req));
        }
        Response res;
        frontEnd_->Serve(req, res);
        // Finish commits the status and headers, so SentHeader and Body can be checked afterwards.
        res.Finish();
        return res;
    }

    std::vector<Job> jobs() const {
        std::vector<Job> out;
        for (const auto& call : runner_.Calls()) {
            // Pages such as home and printers call lpstat to list printers. Only lpr calls count
            // as jobs.
            if (call.Command == "lpstat") {
                continue;  // the pages list the printers
            }
            EXPECT_EQ(call.Command, "lpr");
            Job j;
            // The last argument is the job file, so it is dropped from Args and its recorded
            // contents go into Bytes. "<unreadable>" marks a file that could not be read.
            j.Args.assign(call.Args.begin(), call.Args.end() - 1);
            j.Bytes = call.LastArgBytes.value_or("<unreadable>");
            out.push_back(std::move(j));
        }
        return out;
    }

    static std::string header(const Response& res, std::string_view name) {
        return std::string(res.SentHeader().Get(name).value_or("<none>"));
    }

    // The three CORS headers that the home route and the print endpoint send in full.
    static void expectFullCors(const Response& res) {
        EXPECT_EQ(header(res, "Access-Control-Allow-Origin"), "*");
        EXPECT_EQ(header(res, "Access-Control-Allow-Methods"), "PUT, POST, GET, OPTIONS");
        EXPECT_EQ(header(res, "Access-Control-Allow-Headers"),
                  "Content-Type, Access-Control-Allow-Headers, Authorization, X-Requested-With, "
                  "Accept");
    }

    // Declaration order matters. ctx_ holds references to config_, labels_ and runner_, which must
    // be constructed before it. log_ comes first so that it captures everything the front end
    // logs.
    test::ScopedLogCapture log_;
    test::RecordingRunner runner_;
    configuration::Config config_;
    // The printed-label counter. Each printed label adds one, which the tests check against the
    // number of jobs.
    std::atomic<std::int64_t> labels_{0};
    Context ctx_{config_, labels_, runner_};
    std::shared_ptr<RequestHandler> frontEnd_;
};

// ---- routing ----

struct RouteCase {
    std::string Name;
    std::string Method;
    std::string Target;
    unsigned Status;
    std::string Location;  // "<none>" when no redirect
    // "home", "info", "packlist", "printers", "printer", "static" or "" for a redirect
    std::string Reached;
};
// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.Name; }

class RouteTableTest : public FrontEndTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(RouteTableTest, ReachesTheRightHandler) {
    const RouteCase& c = GetParam();
    // Each case is a body-less request, so only routing and the handler's reply are exercised.
    const Response res = serve(get(c.Target, c.Method));
    EXPECT_EQ(res.Status(), c.Status);
    EXPECT_EQ(header(res, "Location"), c.Location);
    const std::string methods = header(res, "Access-Control-Allow-Methods");
    // Each handler is recognised by something only it produces. Home sends the CORS methods
    // header, info a JSON field, packlist a Status object, printers a JSON content type, printer a
    // changed config, and static its 404 body.
    if (c.Reached == "home") {
        EXPECT_EQ(methods, "PUT, POST, GET, OPTIONS");
    } else if (c.Reached == "info") {
        EXPECT_THAT(res.Body(), HasSubstr("\"application\": \"Tallowbird Print Server\""));
    } else if (c.Reached == "packlist") {
        EXPECT_THAT(res.Body(), StartsWith("{\"Status\":"));
    } else if (c.Reached == "printers") {
        EXPECT_EQ(header(res, "Content-Type"), "application/json");
    } else if (c.Reached == "printer") {
        // GET /printer/Zebra stores the path segment as the configured printer, keeping its case,
        // and redirects to "/".
        EXPECT_EQ(config_.Printer(), "Zebra");
    } else if (c.Reached == "static") {
        EXPECT_EQ(res.Body(), "404 page not found\n");
    }
    // Only the home handler sends Access-Control-Allow-Methods.
    if (c.Reached != "home") {
        EXPECT_EQ(methods, "<none>");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RouteTableTest,
    ::testing::Values(
        RouteCase{"Root", "GET", "/", 200, "<none>", "home"},
        RouteCase{"UnknownPathReachesHome", "GET", "/nothing-here", 200, "<none>", "home"},
        RouteCase{"FaviconReachesHome", "GET", "/favicon.ico", 200, "<none>", "home"},
        RouteCase{"PrintersSlashReachesHome", "GET", "/printers/", 200, "<none>", "home"},
        RouteCase{"LoginSlashReachesHome", "GET", "/login/", 200, "<none>", "home"},
        RouteCase{"PrintersExact", "GET", "/printers", 200, "<none>", "printers"},
        RouteCase{"Info", "GET", "/info", 200, "<none>", "info"},
        RouteCase{"InfoAnyMethod", "DELETE", "/info", 200, "<none>", "info"},
        RouteCase{"Packlist", "GET", "/packlist", 200, "<none>", "packlist"},
        RouteCase{"PrinterSubtree", "GET", "/printer/Zebra", 302, "/", "printer"},
        RouteCase{"StaticSubtree", "GET", "/static/app.js", 404, "<none>", "static"},
        RouteCase{"StaticGetsSlash", "GET", "/static", 301, "/static/", ""},
        RouteCase{"PrinterGetsSlash", "GET", "/printer", 301, "/printer/", ""},
        RouteCase{"DotDotResolved", "GET", "/a/../info", 301, "/info", ""},
        RouteCase{"DoubleSlashKeepsQuery", "GET", "//info?x=1", 301, "/info?x=1", ""},
        RouteCase{"DotResolvedTrailingSlashKept", "GET", "/static/./", 301, "/static/", ""},
        RouteCase{"OptionsRootIsThePage", "OPTIONS", "/", 200, "<none>", "home"}),
    [](const ::testing::TestParamInfo<RouteCase>& p) { return p.param.Name; });

TEST_F(FrontEndTest, RedirectOnGetCarriesShortHtmlBody) {
    // A redirect answering a GET carries a short HTML link as its body.
    const Response res = serve(get("/static"));
    EXPECT_EQ(header(res, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(res.Body(), "<a href=\"/static/\">Moved Permanently</a>.\n\n");
}

TEST_F(FrontEndTest, MalformedTargetIsABadRequest) {
    // "%zz" is not a valid escape, so the path cannot be decoded and the reply is 400.
    const Response res = serve(get("/a%zz"));
    EXPECT_EQ(res.Status(), 400U);
}

// ---- browser policy for pages on other sites ----

TEST_F(FrontEndTest, PrivateNetworkPreflightIsAllowedOnTheOpenRoutes) {
    // Each of the four open routes must answer a Private Network Access preflight with 2xx, the
    // allow header and full CORS.
    for (const std::string path : {"/", "/packlist", "/printers", "/info"}) {
        Request req = get(path, "OPTIONS");
        req.Header.Set("Origin", "https://shop.example");
        req.Header.Set("Access-Control-Request-Method", "POST");
        req.Header.Set("Access-Control-Request-Private-Network", "true");
        const Response res = serve(req);
        SCOPED_TRACE(path);
        EXPECT_EQ(res.Status() / 100, 2U);
        EXPECT_EQ(header(res, "Access-Control-Allow-Private-Network"), "true");
        expectFullCors(res);
    }
    EXPECT_TRUE(jobs().empty()) << "a preflight never prints";
}

TEST_F(FrontEndTest, PrivateNetworkIsNotOfferedElsewhereOrUnasked) {
    // /config is not an open route, so private network access is not offered there even when asked
    // for.
    Request closed = get("/config", "OPTIONS");
    closed.Header.Set("Access-Control-Request-Private-Network", "true");
    EXPECT_EQ(header(serve(closed), "Access-Control-Allow-Private-Network"), "<none>");

    // Without the private-network request header, home still answers 200 with full CORS but
    // without the private-network header.
    const Response plain = serve(get("/", "OPTIONS"));
    EXPECT_EQ(header(plain, "Access-Control-Allow-Private-Network"), "<none>");
    EXPECT_EQ(plain.Status(), 200U);
    expectFullCors(plain);
}

// ---- reply conventions ----

TEST(ReplyTest, ErrorReplyThenRedirectKeepsTheFirstStatusAndAppendsText) {
    Request req = get("/", "POST");
    // Redirect resolves against Path, which get() leaves unset, so it is filled in here.
    req.Path = "/";
    Response res;
    // The first error status sticks. Later errors only append their text, and a later Redirect
    // neither changes the status nor adds Location.
    ErrorReply(res, 500, "first");
    ErrorReply(res, 404, "second");
    Redirect(res, req, "/elsewhere");
    res.Finish();
    EXPECT_EQ(res.Status(), 500U);
    EXPECT_EQ(res.Body(), "first\nsecond\n");
    EXPECT_EQ(res.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res.SentHeader().Get("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(res.SentHeader().Has("Location"));
}

struct RedirectCase {
    std::string Name;
    std::string Method;
    std::string Path;
    std::string Target;
    std::string Location;
    bool HtmlBody;
};
void PrintTo(const RedirectCase& c, std::ostream* os) { *os << c.Name; }
class RedirectTest : public ::testing::TestWithParam<RedirectCase> {};

TEST_P(RedirectTest, ResolvesAndAnswers302) {
    const RedirectCase& c = GetParam();
    Request req = get(c.Path, c.Method);
    // Path is set by hand because get() fills only Target.
    req.Path = c.Path;
    Response res;
    Redirect(res, req, c.Target);
    res.Finish();
    EXPECT_EQ(res.Status(), 302U);
    EXPECT_EQ(res.SentHeader().Get("Location"), c.Location);
    // In this table only the GET cases expect an HTML body.
    EXPECT_EQ(!res.Body().empty(), c.HtmlBody);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RedirectTest,
    ::testing::Values(
        RedirectCase{"RelativeAgainstFolder", "POST", "/a/b", "next", "/a/next", false},
        RedirectCase{"RelativeFromRoot", "POST", "/", "done.html?ok=1", "/done.html?ok=1", false},
        RedirectCase{"Absolute", "GET", "/a/b", "https://shop.example/x", "https://shop.example/x",
                     true},
        RedirectCase{"RootedCleaned", "GET", "/", "/x/../y/", "/y/", true}),
    [](const ::testing::TestParamInfo<RedirectCase>& p) { return p.param.Name; });

TEST(ResponseTest, ContentTypeIsSniffedOnlyWhenUnsetAndTheBodyIsNot) {
    Response text;
    // With no Content-Type set, the first Write sniffs the body, and plain text gets the
    // text/plain type.
    text.Write("Goodbye. :)");
    text.Finish();
    EXPECT_EQ(text.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8");

    Response html;
    html.Write("<!DOCTYPE html><html></html>");
    html.Finish();
    EXPECT_EQ(html.SentHeader().Get("Content-Type"), "text/html; charset=utf-8");

    // An empty body is never sniffed, so no Content-Type is sent.
    Response empty;
    empty.Finish();
    EXPECT_FALSE(empty.SentHeader().Has("Content-Type"));

    Response chosen;
    chosen.Header().Set("Content-Type", "application/json");
    chosen.Write("hello");
    chosen.Header().Set("Content-Type", "text/late");  // after the commit: no effect
    chosen.Finish();
    EXPECT_EQ(chosen.SentHeader().Get("Content-Type"), "application/json");
}

// ---- label print endpoint ----

TEST_F(FrontEndTest, Base64LabelPrintsRawOnTheConfiguredPrinterAndCounts) {
    // The label field is Base64-decoded and printed raw on the configured queue. The reply is an
    // empty 200 with full CORS, the counter goes to 1, and both the payload and the new count are
    // logged.
    const Response res = serve(urlEncodedPost("/", {{"label", EncodeBase64(kZpl), ""}}));
    EXPECT_EQ(res.Status(), 200U);
    EXPECT_EQ(res.Body(), "");
    expectFullCors(res);
    const auto j = jobs();
    ASSERT_EQ(j.size(), 1U);
    EXPECT_THAT(j[0].Args, ElementsAre("-P", "zebra", "-o", "raw"));
    EXPECT_EQ(j[0].Bytes, kZpl);
    EXPECT_EQ(labels_.load(), 1);
    const auto messages = log_->Messages();
    EXPECT_THAT(messages, ::testing::Contains(std::string(kZpl)));
    EXPECT_THAT(messages, ::testing::Contains("Number of labels printed increased to: 1"));
}

TEST_F(FrontEndTest, ArrayValuesPrintBeforePlainLabelsInOrder) {
    // Both body encodings are checked. In each, the "label[]" values print first in their order
    // and the plain "label" prints last. That is 3 jobs per encoding, so the counter ends at 6.
    for (auto post : {urlEncodedPost, multipartPost}) {
        const std::size_t before = jobs().size();
        serve(post("/", {{"label", EncodeBase64("C"), ""},
                         {"label[]", EncodeBase64("A"), ""},
                         {"label[]", EncodeBase64("B"), ""}}));
        const auto j = jobs();
        ASSERT_EQ(j.size(), before + 3);
        EXPECT_EQ(j[before].Bytes, "A");
        EXPECT_EQ(j[before + 1].Bytes, "B");
        EXPECT_EQ(j[before + 2].Bytes, "C");
    }
    EXPECT_EQ(labels_.load(), 6);
}

TEST_F(FrontEndTest, PrinterFieldChoosesTheQueueForThisRequestOnly) {
    // The printer field sets the queue for this request alone. The next request and the stored
    // config still use "zebra".
    serve(urlEncodedPost("/", {{"label", EncodeBase64("1"), ""}, {"printer", "Other", ""}}));
    serve(urlEncodedPost("/", {{"label", EncodeBase64("2"), ""}}));
    const auto j = jobs();
    ASSERT_EQ(j.size(), 2U);
    EXPECT_EQ(j[0].Args[1], "Other");
    EXPECT_EQ(j[1].Args[1], "zebra");
    EXPECT_EQ(config_.Printer(), "zebra");
}

TEST_F(FrontEndTest, QueryFieldsCountAfterUrlEncodedBodyFields) {
    // The query label is urlEncoded because Base64 may contain '+', '/' or '='.
    serve(urlEncodedPost("/?printer=FromQuery&label=" + urlEncode(EncodeBase64("Q")),
                         {{"printer", "FromBody", ""}, {"label", EncodeBase64("B"), ""}}));
    const auto j = jobs();
    ASSERT_EQ(j.size(), 2U);
    // Body fields come before query fields, so the body's label prints first and the body's
    // printer wins through Get.
    EXPECT_EQ(j[0].Bytes, "B");
    EXPECT_EQ(j[1].Bytes, "Q");
    EXPECT_EQ(j[0].Args[1], "FromBody");
}

TEST_F(FrontEndTest, InvalidBase64Answers500AndStillPrintsTheValidValues) {
    // Two of the plain labels are rejected, and each adds one error line. The valid "label[]"
    // still prints, and the 500 overrides redirect_url, so no Location is sent.
    const Response res = serve(urlEncodedPost("/", {{"label[]", EncodeBase64(kZpl), ""},
                                                    {"label", "not base64!", ""},
                                                    {"label", "QUJD=", ""},
                                                    {"redirect_url", "/", ""}}));
    EXPECT_EQ(res.Status(), 500U);
    EXPECT_EQ(res.Body(), "Label was not valid base64\nLabel was not valid base64\n");
    EXPECT_FALSE(res.SentHeader().Has("Location"));
    EXPECT_EQ(header(res, "Content-Type"), "text/plain; charset=utf-8");
    expectFullCors(res);
    const auto j = jobs();
    ASSERT_EQ(j.size(), 1U);
    EXPECT_EQ(j[0].Bytes, kZpl);
    EXPECT_EQ(labels_.load(), 1);
    EXPECT_THAT(log_->Messages(), ::testing::Contains("Unable to decode label"));
}

TEST_F(FrontEndTest, EmptyValuesPrintNothing) {
    // A browser form with an empty textarea and an empty file input.
    const Response plain = serve(multipartPost("/", {{"label", "", ""}, {"file", "", ""}}));
    EXPECT_EQ(plain.Status(), 200U);
    const Response redirected =
        serve(multipartPost("/", {{"label", "", ""}, {"redirect_url", "/done", ""}}));
    EXPECT_EQ(redirected.Status(), 302U);
    EXPECT_EQ(header(redirected, "Location"), "/done");
    EXPECT_TRUE(jobs().empty());
    EXPECT_EQ(labels_.load(), 0);
}

TEST_F(FrontEndTest, RedirectUrlAnswers302AfterPrinting) {
    // After the label prints, redirect_url turns the reply into a 302 to that address.
    const Response res =
        serve(urlEncodedPost("/", {{"label", EncodeBase64(kZpl), ""}, {"redirect_url", "/", ""}}));
    EXPECT_EQ(res.Status(), 302U);
    EXPECT_EQ(header(res, "Location"), "/");
    EXPECT_EQ(jobs().size(), 1U);
}

TEST_F(FrontEndTest, UploadedPdfIsADocumentJob) {
    // The upload is recognised as PDF by its content and sent without "-o raw", so the print
    // system handles the document itself.
    const std::string pdf = "%PDF-1.4\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n";
    serve(multipartPost("/", {{"file", pdf, "label.pdf"}}));
    const auto j = jobs();
    ASSERT_EQ(j.size(), 1U);
    EXPECT_THAT(j[0].Args, ElementsAre("-P", "zebra"));
    EXPECT_EQ(j[0].Bytes, pdf);
    EXPECT_EQ(labels_.load(), 1);
    EXPECT_THAT(log_->Messages(),
                ::testing::Contains("Detected PDF, sending to printer without raw option"));
}

struct ImageCase {
    std::string Name;
    std::vector<Field> Fields;
    std::string Origin;  // the ^FO line of the label
};
void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.Name; }
class ImageLabelTest : public FrontEndTest, public ::testing::WithParamInterface<ImageCase> {};

TEST_P(ImageLabelTest, PngBecomesOneZplGraphicPlacedAsAsked) {
    std::vector<Field> fields = GetParam().Fields;
    // The PNG is 100×50 black pixels. It becomes a single ^GFA graphic between "^XA" and "^XZ",
    // printed raw.
    fields.push_back({"file", png(100, 50, 0), "label.png"});
    serve(multipartPost("/", fields));
    const auto j = jobs();
    ASSERT_EQ(j.size(), 1U);
    EXPECT_THAT(j[0].Args, ElementsAre("-P", "zebra", "-o", "raw"));
    // Centring on a 4×6 inch label at 200 dpi gives (800−100)/2 = 350 and (1200−50)/2 = 575. At
    // 300 dpi it gives (1200−100)/2 = 550 and (1800−50)/2 = 875. A lone starting_point_x is
    // ignored and the image stays centred. Unparsable numbers count as 0, so "x" and "7" give
    // "^FO0,7".
    EXPECT_THAT(j[0].Bytes, StartsWith("^XA\n" + GetParam().Origin + "\n^GFA,"));
    EXPECT_THAT(j[0].Bytes, ::testing::EndsWith("^FS\n^XZ\n"));
    EXPECT_EQ(labels_.load(), 1);
}

// 100 × 50 dots centred on 4 × 6 inches: 800 × 1200 dots at 200 dpi, 1200 × 1800 at 300 dpi.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImageLabelTest,
    ::testing::Values(
        ImageCase{"DefaultSizeCentred", {}, "^FO350,575"},
        ImageCase{"SizeAndDpi",
                  {{"label_width", "4", ""}, {"label_height", "6", ""}, {"dpi", "300", ""}},
                  "^FO550,875"},
        ImageCase{"StartingPoint",
                  {{"starting_point_x", "10", ""}, {"starting_point_y", "20", ""}},
                  "^FO10,20"},
        ImageCase{"HalfAStartingPointCentres", {{"starting_point_x", "10", ""}}, "^FO350,575"},
        ImageCase{
            "UnparsableNumbersCountAsZero",
            {{"dpi", "lots", ""}, {"starting_point_x", "x", ""}, {"starting_point_y", "7", ""}},
            "^FO0,7"}),
    [](const ::testing::TestParamInfo<ImageCase>& p) { return p.param.Name; });

// Bodies that say multipart and cannot be read give no field: the client hears it and the log
// says why, instead of a 200 that printed nothing.
TEST_F(FrontEndTest, MultipartBodiesThatCannotBeReadAre400) {
    struct Case {
        std::string Name;
        std::string ContentType;
        std::string Body;
        std::string Why;
    };
    // A well-formed label part. It is reused to build bodies that are broken in only one way.
    const std::string part = "--XyZzY\r\nContent-Disposition: form-data; name=\"label\"\r\n\r\n" +
                             EncodeBase64(kZpl) + "\r\n";
    // 100 header lines on one part, more than the multipart reader accepts.
    std::string manyHeaders = "--XyZzY\r\n";
    for (int i = 0; i < 100; ++i) {
        manyHeaders += "X-" + std::to_string(i) + ": y\r\n";
    }
    // Why is empty where the exact reason text is not fixed. Then only the log prefix and the 400
    // status are checked.
    for (const Case& c : {
             Case{"NoBoundary", "multipart/form-data", part + "--XyZzY--\r\n",
                  "no multipart boundary param in Content-Type"},
             Case{"Unterminated", "multipart/form-data; boundary=XyZzY", part, ""},
             Case{"TooManyPartHeaders", "multipart/form-data; boundary=XyZzY",
                  manyHeaders + "\r\nx\r\n--XyZzY--\r\n", ""},
         }) {
        // Starts from an empty multipart request, then replaces its Content-Type and Body with the
        // case's values.
        Request req = multipartPost("/", {});
        req.Header.Set("Content-Type", c.ContentType);
        req.Body = c.Body;
        const Response res = serve(req);
        EXPECT_EQ(res.Status(), 400U) << c.Name;
        const auto messages = log_->Messages();
        ASSERT_FALSE(messages.empty()) << c.Name;
        // The last log line must say that the form was not read and nothing was printed.
        EXPECT_THAT(messages.back(), ::testing::StartsWith("Form not read, nothing printed: "))
            << c.Name;
        if (!c.Why.empty()) {
            EXPECT_EQ(messages.back(), "Form not read, nothing printed: " + c.Why);
            EXPECT_THAT(res.Body(), HasSubstr(c.Why));
        }
    }
    EXPECT_TRUE(jobs().empty());
}

TEST_F(FrontEndTest, AnUploadThatCannotBeStoredIs507) {
    // TMPDIR is saved so it can be restored afterwards, or removed if it was unset.
    const char* saved = std::getenv("TMPDIR");
    const std::string keep = saved != nullptr ? saved : "";
    ::setenv("TMPDIR", "/proc", 1);  // a folder where no file can be made, even by root
    // A file of over 33 MiB. According to the expected log, the reader tries to spool it to a
    // temporary file, which cannot be created under /proc. Pieces of 1 MiB keep the feeding loop
    // short.
    const std::string big = "^XA^FD" + std::string(std::size_t{33} << 20, 'x') + "^FS^XZ\n";
    const Response res = serve(multipartPost("/", {{"file", big, "big.zpl"}}), 1 << 20);
    // The environment is restored right after serving, before any assertion can fail.
    saved != nullptr ? ::setenv("TMPDIR", keep.c_str(), 1) : ::unsetenv("TMPDIR");
    EXPECT_EQ(res.Status(), 507U);
    EXPECT_TRUE(jobs().empty());
    EXPECT_THAT(log_->Messages(),
                ::testing::Contains(::testing::StartsWith(
                    "Form not read, nothing printed: multipart: cannot create temporary file")));
}

// Only what the image decoder reads is an image; text goes raw, other known formats nowhere.
TEST_F(FrontEndTest, PayloadsArePrintedByWhatTheyAre) {
    struct Case {
        std::string Name;
        std::string Payload;
        bool Raw;  // printed as it is; else not printed at all
        std::string Log;
    };
    for (const Case& c : {
             // XML and text that happen to begin with "BM" are not read as images by the decoder,
             // so they print raw. The zip, font and WebAssembly signatures are recognised and not
             // printed, and their type is named in the log.
             Case{"ZebraXml", "<?xml version=\"1.0\"?><labels><label/></labels>", true, ""},
             Case{"TextStartingWithBM", "BM label\n^XA^FDx^FS^XZ\n", true, ""},
             Case{"Zip", "PK\x03\x04\x14\x00\x00\x00", false,
                  "Not printed: application/zip data is not a label"},
             Case{"Font", std::string("\x00\x01\x00\x00\x00\x0A", 6), false,
                  "Not printed: font/ttf data is not a label"},
             Case{"WebAssembly", std::string("\x00\x61\x73\x6D\x01\x00\x00\x00", 8), false,
                  "Not printed: application/wasm data is not a label"},
         }) {
        const std::size_t before = jobs().size();
        serve(multipartPost("/", {{"file", c.Payload, "x"}}));
        const auto j = jobs();
        ASSERT_EQ(j.size() - before, c.Raw ? 1U : 0U) << c.Name;
        if (c.Raw) {
            EXPECT_THAT(j.back().Args, ElementsAre("-P", "zebra", "-o", "raw")) << c.Name;
            EXPECT_EQ(j.back().Bytes, c.Payload) << c.Name;
        } else {
            EXPECT_THAT(log_->Messages(), ::testing::Contains(c.Log)) << c.Name;
        }
    }
    // No payload here is taken for an image, so no decode failure is logged.
    EXPECT_THAT(log_->Messages(),
                ::testing::Not(::testing::Contains("Unable to decode uploaded image")));
}

TEST_F(FrontEndTest, ImageThatDoesNotDecodePrintsNothing) {
    // 40 bytes keep the 8-byte signature and the 25-byte IHDR chunk but cut into IDAT. The data is
    // still detected as PNG but fails to decode, so nothing prints while the reply stays 200.
    std::string broken = png(10, 10, 0).substr(0, 40);
    const Response res = serve(multipartPost("/", {{"file", broken, "x.png"}}));
    EXPECT_EQ(res.Status(), 200U);
    EXPECT_TRUE(jobs().empty());
    EXPECT_EQ(labels_.load(), 0);
    EXPECT_THAT(log_->Messages(), ::testing::Contains("Unable to decode uploaded image"));
}

TEST_F(FrontEndTest, ConfiguredLoginClosesPrintingUntilLoggedIn) {
    // Setting a username turns on login. A request without a valid token is redirected to /login,
    // still with full CORS, and prints nothing.
    config_.Username = "operator";
    const Response res = serve(urlEncodedPost("/", {{"label", EncodeBase64(kZpl), ""}}));
    EXPECT_EQ(res.Status(), 302U);
    EXPECT_EQ(header(res, "Location"), "/login");
    expectFullCors(res);
    EXPECT_TRUE(jobs().empty());

    Request forged = urlEncodedPost("/", {{"label", EncodeBase64(kZpl), ""}});
    // A token that was never issued is refused the same way.
    forged.Header.Set("Cookie", "login-token=abc");
    EXPECT_EQ(serve(forged).Status(), 302U);
    EXPECT_TRUE(jobs().empty());

    // The front end shares the token set of the context it was made from.
    const auto token = ctx_.Logins->Issue();
    ASSERT_TRUE(token);
    Request withToken = urlEncodedPost("/", {{"label", EncodeBase64(kZpl), ""}});
    // The login token is found among other cookies in the same header.
    withToken.Header.Set("Cookie", "other=1; login-token=" + *token);
    EXPECT_EQ(serve(withToken).Status(), 200U);
    EXPECT_EQ(jobs().size(), 1U);
}

// ---- packing-slip endpoint ----

TEST_F(FrontEndTest, PacklistPrintsTheSlipAndAnswersOk) {
    // The JSON order is turned into a ZPL slip that contains the order number and is printed raw.
    // The reply is a JSON status with CORS origin but no Allow-Methods header.
    Request req = get("/packlist", "POST");
    req.Header.Set("Content-Type", "application/json");
    req.Body = R"({"order_number":"1001","items":[{"sku":"A","desc":"Thing","price":2,"qty":1}]})";
    const Response res = serve(req);
    EXPECT_EQ(res.Status(), 200U);
    EXPECT_EQ(res.Body(), R"({"Status":"OK","Message":""})");
    EXPECT_EQ(header(res, "Content-Type"), "application/json");
    EXPECT_EQ(header(res, "Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(header(res, "Access-Control-Allow-Methods"), "<none>");
    const auto j = jobs();
    ASSERT_EQ(j.size(), 1U);
    EXPECT_THAT(j[0].Args, ElementsAre("-P", "zebra", "-o", "raw"));
    EXPECT_THAT(j[0].Bytes, StartsWith("^XA"));
    EXPECT_THAT(j[0].Bytes, HasSubstr("1001"));
    EXPECT_EQ(labels_.load(), 1);
    EXPECT_THAT(log_->Messages(), ::testing::Contains("Sending print job to: printer: `zebra`"));
}

TEST_F(FrontEndTest, PacklistReadsOnlyTheFirstJsonValue) {
    Request req = get("/packlist", "POST");
    // Only the first JSON value is read. Its printer field sets the queue for this request alone.
    req.Body = R"({"printer":"First"} {"printer":"Second"})";
    EXPECT_EQ(serve(req).Body(), R"({"Status":"OK","Message":""})");
    const auto j = jobs();
    ASSERT_EQ(j.size(), 1U);
    EXPECT_EQ(j[0].Args[1], "First");
    EXPECT_EQ(config_.Printer(), "zebra");
}

TEST_F(FrontEndTest, PacklistThatDoesNotDecodePrintsNothing) {
    // A GET with no body decodes nothing. It answers 200 with the decoder's "EOF" as the error
    // message.
    const Response empty = serve(get("/packlist"));
    EXPECT_EQ(empty.Status(), 200U);
    EXPECT_EQ(empty.Body(), R"({"Status":"Error","Message":"EOF"})");

    Request mistyped = get("/packlist", "POST");
    // order_number has the wrong JSON type, so decoding fails with a non-empty message.
    mistyped.Body = R"({"order_number":12})";
    const Response res = serve(mistyped);
    EXPECT_THAT(res.Body(), StartsWith(R"({"Status":"Error","Message":")"));
    EXPECT_THAT(res.Body(), ::testing::Not(HasSubstr(R"("Message":"")")));

    EXPECT_TRUE(jobs().empty());
    EXPECT_EQ(labels_.load(), 0);
}

TEST_F(FrontEndTest, BodiesBeyondTenMiBAreNotKeptAndPrintNothing) {
    Request form = urlEncodedPost("/", {{"label", EncodeBase64(kZpl), ""}});
    // The padding pushes the form past 10 MiB, so the whole body is dropped. With no label left,
    // the reply is 200 and nothing prints. Pieces of 64 KiB keep feeding fast.
    form.Body += "&pad=" + std::string(std::size_t{10} << 20U, 'a');
    EXPECT_EQ(serve(form, 1 << 16).Status(), 200U);

    Request slip = get("/packlist", "POST");
    // A slip body over the same limit answers with the request-too-large error inside the JSON
    // status.
    slip.Body = R"({"order_number":"1"})" + std::string(std::size_t{10} << 20U, ' ');
    EXPECT_EQ(serve(slip, 1 << 16).Body(),
              R"({"Status":"Error","Message":"http: request body too large"})");

    EXPECT_TRUE(jobs().empty());
}

TEST_F(FrontEndTest, PayloadsTooLargeForALogLineAreNotFormattedForOne) {
    // The payload is longer than one log message may be. It still prints whole, every log line
    // stays within the limit, and the printer name is still logged.
    const std::string big = "^XA^FD" + std::string(log::kMaxMessageBytes, 'x') + "^FS^XZ\n";
    serve(multipartPost("/", {{"file", big, "big.zpl"}}), 1 << 16);
    const auto j = jobs();
    ASSERT_EQ(j.size(), 1U);
    EXPECT_EQ(j[0].Bytes, big);
    for (const std::string& m : log_->Messages()) {
        EXPECT_LE(m.size(), log::kMaxMessageBytes);
    }
    EXPECT_THAT(log_->Messages(), ::testing::Contains("Printer Name is: zebra"));
}

// ---- server information ----

TEST_F(FrontEndTest, InfoIsIndentedJsonInKeyOrder) {
    const Response res = serve(get("/info"));
    // The info body is indented by two spaces, keys appear in alphabetical order, and there is no
    // trailing newline.
    EXPECT_EQ(res.Body(),
              "{\n  \"application\": \"Tallowbird Print Server\",\n  \"build_date\": "
              "\"20261216.010203\",\n  \"version\": \"1.2.3\"\n}");
    EXPECT_EQ(header(res, "Content-Type"), "application/json");
    EXPECT_EQ(header(res, "Access-Control-Allow-Origin"), "*");
}

}  // namespace
}  // namespace tb::webserver
