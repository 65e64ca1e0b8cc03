// The operator interface as request-to-reply functions: pages, login, flash messages, the printer
// and status endpoints, the configuration editor and the refusal of other sites' requests. lpr
// and lpstat are replaced by a recording runner; templates and static files come from the
// built-in files unless a test puts its own in a temporary folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "embed/embed.hpp"
#include "support/capture_sink.hpp"
#include "support/recording_runner.hpp"
#include "webserver/config_secrets.hpp"
#include "webserver/cross_site.hpp"
#include "webserver/flash.hpp"
#include "webserver/forms.hpp"
#include "webserver/handlers.hpp"
#include "webserver/operator_private.hpp"
#include "webserver/template_funcs.hpp"

namespace tb::webserver {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// Headers go in with Add, in order, so a name can repeat.
Request request(std::string method, std::string target,
                std::vector<std::pair<std::string, std::string>> headers = {}) {
    Request req;
    req.Method = std::move(method);
    req.Target = std::move(target);
    for (auto& [k, v] : headers) {
        req.Header.Add(k, std::move(v));
    }
    return req;
}

// Builds an urlencoded body of QueryEscape'd keys and values joined by "&". The URL query stays
// whatever the target holds.
Request formPost(std::string target, const std::vector<std::pair<std::string, std::string>>& fields,
                 std::vector<std::pair<std::string, std::string>> headers = {}) {
    Request req = request("POST", std::move(target), std::move(headers));
    req.Header.Set("Content-Type", "application/x-www-form-urlencoded");
    for (const auto& [k, v] : fields) {
        req.Body += (req.Body.empty() ? "" : "&") + QueryEscape(k) + "=" + QueryEscape(v);
    }
    return req;
}

std::string header(const Response& res, std::string_view name) {
    return std::string(res.SentHeader().Get(name).value_or("<none>"));
}

std::vector<std::string> setCookies(const Response& res) {
    std::vector<std::string> out;
    for (const auto& [k, v] : res.SentHeader().All()) {
        if (EqualsIgnoreCase(k, "Set-Cookie")) {
            out.push_back(v);
        }
    }
    return out;
}

// "name=value" of the first Set-Cookie for `name`, for the next request's Cookie header.
std::string cookiePair(const Response& res, const std::string& name) {
    // Returns "" when no such cookie was set, and otherwise drops the attributes after the first
    // ';'.
    for (const auto& c : setCookies(res)) {
        if (c.starts_with(name + "=")) {
            return c.substr(0, c.find(';'));
        }
    }
    return "";
}

// Each test gets a fresh temporary folder that serves as the executable path and as the root for
// on-disk template and static-file overrides. The recording runner answers the printer listing,
// and the two context hooks record into fields instead of acting.
class OperatorTest : public ::testing::Test {
protected:
    OperatorTest() {
        std::string tmpl = (fs::temp_directory_path() / "tb-operator-XXXXXX").string();
        // mkdtemp fills in the XXXXXX in place, so dir_ is the folder it just created.
        dir_ = ::mkdtemp(tmpl.data());
        config_.SetPrinter("zebra");
        config_.Version = "1.2.3";
        config_.Host = "127.0.0.1";
        config_.SetPort("8080");
        config_.ExecPath = dir_.string();
        config_.FillDefaults();
        setPrinters({"zebra", "Zebra LP2844"});
        ctx_.Files = embed::Files(dir_.string());
        ctx_.StopServing = [this] { stopped_ = true; };
        // Records the Online() value at the moment the last beat is sent, so a test can check what
        // state it reported.
        ctx_.SendLastBeat = [this] { lastBeatOnline_ = config_.Online(); };
        frontEnd_ = NewFrontEnd(ctx_);
    }
    ~OperatorTest() override { fs::remove_all(dir_); }

    // Makes the runner's reply one device line per name, which becomes the printer list the pages
    // show.
    void setPrinters(const std::vector<std::string>& names) {
        std::string out;
        for (const auto& n : names) {
            out += "device for " + n + ": socket://127.0.0.1:9100\n";
        }
        runner_.SetReply({out, {}});
    }

    // Acts like the server: a non-empty body is moved out and fed through the handler's own body
    // reader, whose Finish fills in the request, before Serve runs.
    Response serve(Request req) {
        if (!req.Body.empty()) {
            std::string body = std::move(req.Body);
            req.Body.clear();
            auto reader = frontEnd_->OpenBody(req);
            EXPECT_TRUE(reader->Append(body));
            EXPECT_TRUE(reader->Finish(req));
        }
        Response res;
        frontEnd_->Serve(req, res);
        // Finishing first makes SentHeader and Body reflect what would have gone to the client.
        res.Finish();
        return res;
    }

    // Files written under embed/ take the place of the built-in templates and static files.
    void writeFile(const std::string& rel, const std::string& bytes, mode_t mode = 0644) {
        fs::create_directories((dir_ / rel).parent_path());
        std::ofstream(dir_ / rel, std::ios::binary) << bytes;
        ::chmod((dir_ / rel).c_str(), mode);
    }
    std::string readFile(const std::string& rel) {
        std::ifstream in(dir_ / rel, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    unsigned modeOf(const std::string& rel) {
        struct stat st {};
        ::stat((dir_ / rel).c_str(), &st);
        // Keeps the permission bits plus setuid, setgid and sticky, leaving out the file-type
        // bits.
        return st.st_mode & 07777U;
    }

    // Only lpr runs, so printer listings by the runner are not counted as prints.
    std::vector<test::RecordedCall> lprCalls() {
        std::vector<test::RecordedCall> out;
        for (auto& c : runner_.Calls()) {
            if (c.Command == "lpr") {
                out.push_back(c);
            }
        }
        return out;
    }

    test::ScopedLogCapture log_;
    fs::path dir_;
    test::RecordingRunner runner_;
    configuration::Config config_;
    std::atomic<std::int64_t> labels_{0};
    // Members are built in declaration order, so config_, labels_ and runner_ already exist when
    // ctx_ takes them.
    Context ctx_{config_, labels_, runner_};
    std::shared_ptr<RequestHandler> frontEnd_;
    bool stopped_ = false;
    std::string lastBeatOnline_ = "<not sent>";
};

// ---- page rendering ----

TEST_F(OperatorTest, HomePageListsPrintersMarksTheDefaultAndShowsTheServer) {
    // The printed-label counter shows on the page as-is.
    labels_ = 7;
    const Response res = serve(request("GET", "/"));
    ASSERT_EQ(res.Status(), 200U);
    EXPECT_EQ(header(res, "Content-Type"), "text/html; charset=utf-8");
    const std::string& page = res.Body();
    EXPECT_THAT(page, HasSubstr("<link href=\"/static/bootstrap.min.css\""));
    EXPECT_THAT(page, HasSubstr("<a href=\"/printer/zebra\"><span class=\"glyphicon "
                                "glyphicon-chevron-right\"></span>zebra</a>"));
    EXPECT_THAT(page, HasSubstr("<a href=\"/printer/Zebra+LP2844\">Zebra LP2844</a>"));
    EXPECT_THAT(page, HasSubstr("<strong class=\"printer_name\">zebra</strong>"));
    EXPECT_THAT(page, HasSubstr("<a href=\"http://127.0.0.1:8080\">http://127.0.0.1:8080</a>"));
    EXPECT_THAT(page, HasSubstr("<strong id=\"labels-printed\">7</strong>"));
    EXPECT_THAT(page, HasSubstr("<dd>1.2.3-" + std::string(BuildOS()) + "-" +
                                std::string(BuildArch()) + "</dd>"));
    // The pixel's query carries the build OS and the version, with the "&" escaped inside the
    // attribute.
    EXPECT_THAT(page, HasSubstr("<img id=\"tracking-pixel\" src=\"https://"
                                "tracking.tallowbird.example/trk.gif?os=" +
                                std::string(BuildOS()) + "&amp;version=1.2.3\""));
    EXPECT_THAT(page, HasSubstr("<svg class=\"logo-mark\""));
    EXPECT_THAT(page, Not(HasSubstr("alert-success")));
#ifdef __linux__
    EXPECT_EQ(BuildOS(), "linux");
#endif
}

TEST_F(OperatorTest, OutsideTextIsEscapedAndLinksAreQueryEncoded) {
    // Outside text is escaped in page text and query-escaped in links: "/" becomes %2F and a space
    // becomes "+". A quote in the logo path is escaped inside the attribute, and setting any logo
    // path drops the built-in logo.
    setPrinters({"<b>&Co", "a/b c"});
    config_.SetPrinter("<b>&Co");
    config_.LogoPath = "/x\" onerror=\"alert(1)";
    const std::string page = serve(request("GET", "/")).Body();
    EXPECT_THAT(page, HasSubstr("<a href=\"/printer/%3Cb%3E%26Co\"><span class=\"glyphicon "
                                "glyphicon-chevron-right\"></span>&lt;b&gt;&amp;Co</a>"));
    EXPECT_THAT(page, HasSubstr("<a href=\"/printer/a%2Fb+c\">a/b c</a>"));
    EXPECT_THAT(page,
                HasSubstr("<img src=\"/x&quot; onerror=&quot;alert(1)\" alt=\"Tallowbird\">"));
    EXPECT_THAT(page, Not(HasSubstr("<svg class=\"logo-mark\""))) << "a logo path replaces it";
    EXPECT_THAT(page, Not(HasSubstr("<b>&Co")));
}

TEST_F(OperatorTest, LoginPageHasNoParametersAtAll) {
    const Response res = serve(request("GET", "/login"));
    ASSERT_EQ(res.Status(), 200U);
    const std::string& page = res.Body();
    EXPECT_THAT(page, HasSubstr("<legend>Login</legend>"));
    EXPECT_THAT(page, HasSubstr("Set Default Printer:"));
    // The login page is rendered without printer data: empty printer name, empty host and port,
    // and no printer lookup through the runner.
    EXPECT_THAT(page, Not(HasSubstr("/printer/zebra"))) << "no printer list";
    EXPECT_THAT(page, HasSubstr("<strong class=\"printer_name\"></strong>"));
    EXPECT_THAT(page, HasSubstr("<a href=\"http://:\">http://:</a>"));
    EXPECT_TRUE(runner_.Calls().empty()) << "no printers asked for";
}

TEST_F(OperatorTest, TestPageHasBothFormsAndOpenOrigin) {
    const Response res = serve(request("GET", "/test"));
    // The test page opens itself to any origin and carries both the multipart upload form and a
    // hidden redirect field.
    EXPECT_EQ(header(res, "Access-Control-Allow-Origin"), "*");
    EXPECT_THAT(res.Body(), HasSubstr("enctype=\"multipart/form-data\""));
    EXPECT_THAT(res.Body(), HasSubstr("<input type=\"hidden\" name=\"redirect_url\" value=\"/\">"));
    EXPECT_THAT(res.Body(), HasSubstr("id=\"print-packlist\""));
}

TEST_F(OperatorTest, TemplateFailures) {
    // A frame that does not parse: no reply at all, on every page.
    writeFile("embed/layout.html", "{{#open}}");
    // Serve is called without Finish, so Aborted shows what the handler itself did.
    for (const char* path : {"/", "/login", "/test", "/config"}) {
        Response res;
        Request req = request("GET", path);
        frontEnd_->Serve(req, res);
        EXPECT_TRUE(res.Aborted()) << path;
    }
    // Removing the override brings back the built-in layout for the steps below.
    fs::remove(dir_ / "embed/layout.html");

    // A home page body that does not parse: no reply either.
    writeFile("embed/index.html", "{{/nothing}}");
    Response home;
    Request req = request("GET", "/");
    frontEnd_->Serve(req, home);
    EXPECT_TRUE(home.Aborted());

    // Another page's body: the reply holds the page up to the body; the failure is logged.
    writeFile("embed/test.html", "<p>{{#open}}</p>");
    // When a page body fails, the layout is still sent up to where the body would go, and nothing
    // after it.
    const Response test = serve(request("GET", "/test"));
    EXPECT_FALSE(test.Aborted());
    EXPECT_THAT(test.Body(), HasSubstr("id=\"messages\""));
    EXPECT_THAT(test.Body(), Not(HasSubstr("id=\"about\"")));

    // An empty body file defines no body: the same, with its own log line.
    writeFile("embed/index.html", "");
    const Response empty = serve(request("GET", "/"));
    EXPECT_FALSE(empty.Aborted());
    EXPECT_THAT(empty.Body(), Not(HasSubstr("id=\"about\"")));
    EXPECT_THAT(log_->Messages(),
                Contains(HasSubstr("no such template \"content\" (/embed/index.html is empty)")));
}

TEST_F(OperatorTest, TemplatesOnDiskTakeEffectAtTheNextRequest) {
    // Templates are read from disk on each request, so the override shows at the next request with
    // no restart.
    EXPECT_THAT(serve(request("GET", "/test")).Body(), Not(HasSubstr("MINE")));
    writeFile("embed/test.html", "<p>MINE {{Printer}}</p>");
    EXPECT_THAT(serve(request("GET", "/test")).Body(), HasSubstr("<p>MINE zebra</p>"));
}

// ---- login ----

TEST_F(OperatorTest, ProtectedRoutesRedirectToLoginUntilLoggedIn) {
    config_.Username = "operator";
    config_.Password = "s3cret";
    struct Case {
        std::string Method;
        std::string Path;
        std::string Origin;  // "Access-Control-Allow-Origin" on the redirect
    };
    const std::vector<Case> protectedRoutes{
        {"GET", "/", "*"},
        {"POST", "/", "*"},
        {"GET", "/nothing", "*"},
        {"GET", "/config", "*"},
        {"POST", "/config", "*"},
        {"GET", "/printers", "<none>"},
        {"GET", "/printer/x", "<none>"},
        {"GET", "/shutdown", "<none>"},
    };
    for (const auto& c : protectedRoutes) {
        SCOPED_TRACE(c.Method + " " + c.Path);
        // The POST carries a config and a label, so if the guard let one through, the file, print
        // and printer checks below would catch it.
        const Response res =
            serve(c.Method == "POST" ? formPost(c.Path, {{"config", "{}"}, {"label", "QUJD"}})
                                     : request(c.Method, c.Path));
        EXPECT_EQ(res.Status(), 302U);
        EXPECT_EQ(header(res, "Location"), "/login");
        EXPECT_EQ(header(res, "Access-Control-Allow-Origin"), c.Origin);
    }
    EXPECT_TRUE(lprCalls().empty());
    EXPECT_EQ(config_.Printer(), "zebra");
    EXPECT_FALSE(stopped_);
    EXPECT_FALSE(fs::exists(dir_ / "config.json"));

    // These routes need no login.
    for (const char* open : {"/login", "/test", "/info", "/heartbeat", "/static/style.css"}) {
        EXPECT_EQ(serve(request("GET", open)).Status(), 200U) << open;
    }

    // Wrong credentials, or credentials in the URL query: an empty 200, no cookie.
    for (Request bad : {formPost("/login", {{"username", "operator"}, {"password", "S3cret"}}),
                        formPost("/login", {{"username", "operator"}, {"password", "s3cret "}}),
                        formPost("/login?username=operator&password=s3cret", {})}) {
        const Response res = serve(bad);
        EXPECT_EQ(res.Status(), 200U);
        EXPECT_EQ(res.Body(), "");
        EXPECT_TRUE(setCookies(res).empty());
    }

    const Response ok =
        serve(formPost("/login", {{"username", "operator"}, {"password", "s3cret"}}));
    EXPECT_EQ(ok.Status(), 302U);
    EXPECT_EQ(header(ok, "Location"), "/");
    ASSERT_EQ(setCookies(ok).size(), 1U);
    // The token is 64 lowercase hex characters, and the cookie is HttpOnly and SameSite=Lax over
    // plain HTTP.
    EXPECT_TRUE(std::regex_match(
        setCookies(ok)[0], std::regex("login-token=[0-9a-f]{64}; Path=/; HttpOnly; SameSite=Lax")))
        << setCookies(ok)[0];
    const std::string cookie = cookiePair(ok, "login-token");
    EXPECT_EQ(serve(request("GET", "/", {{"Cookie", cookie}})).Status(), 200U);
    EXPECT_EQ(serve(request("GET", "/printers", {{"Cookie", cookie}})).Status(), 200U);

    // Every login has its own token; the older ones stay good.
    const Response again =
        serve(formPost("/login", {{"username", "operator"}, {"password", "s3cret"}}));
    // Each login issues a new token, and the earlier cookie still opens /config.
    EXPECT_NE(cookiePair(again, "login-token"), cookie);
    EXPECT_EQ(serve(request("GET", "/config", {{"Cookie", cookie}})).Status(), 200U);
}

TEST_F(OperatorTest, LoginOverHttpsMayTravelWithOtherSitesPosts) {
    config_.Username = "operator";
    // No Password is set, and an empty password is accepted. Over TLS the cookie becomes Secure
    // with SameSite=None, so other sites' posts may carry it.
    Request req = formPost("/login", {{"username", "operator"}, {"password", ""}});
    req.Tls = true;
    const Response res = serve(req);
    ASSERT_EQ(setCookies(res).size(), 1U);
    EXPECT_THAT(setCookies(res)[0],
                ::testing::EndsWith("; Path=/; HttpOnly; Secure; SameSite=None"));
}

TEST(EqualConstantTimeTest, ComparesWholeTexts) {
    // Equal length is part of equality: a trailing NUL or a missing last character makes the texts
    // differ.
    EXPECT_TRUE(EqualConstantTime("", ""));
    EXPECT_TRUE(EqualConstantTime("secret", "secret"));
    EXPECT_FALSE(EqualConstantTime("secret", "Secret"));
    EXPECT_FALSE(EqualConstantTime("secret", std::string_view("secret\0", 7)));
    EXPECT_FALSE(EqualConstantTime("secret", "secre"));
    EXPECT_FALSE(EqualConstantTime("", "x"));
}

// Each Issue returns a fresh token. After kMaxTokens more tokens the first is gone, so at most
// kMaxTokens are kept and the oldest goes first.
TEST(LoginTokensTest, TokensAreFreshAndTheSetIsBounded) {
    LoginTokens tokens;
    const auto first = tokens.Issue();
    ASSERT_TRUE(first);
    EXPECT_TRUE(tokens.Contains(*first));
    EXPECT_FALSE(tokens.Contains(std::string(64, '0')));
    for (std::size_t i = 0; i < LoginTokens::kMaxTokens; ++i) {
        ASSERT_NE(*tokens.Issue(), *first);
    }
    EXPECT_FALSE(tokens.Contains(*first)) << "the oldest went";
}

// ---- flash ----

TEST(FlashTest, SetThenGetOnceThenNothing) {
    Response set;
    SetFlash(set, "alert-success", "Hello");
    // The message is stored base64url-encoded in a cookie scoped to the whole site.
    ASSERT_EQ(set.Header().Get("Set-Cookie"), "alert-success=SGVsbG8=; Path=/");

    // Other cookies in the header are skipped. Reading the flash also sends an expired cookie, so
    // it shows only once.
    Request next = request("GET", "/", {{"Cookie", "a=1; alert-success=SGVsbG8="}});
    Response read;
    EXPECT_EQ(GetFlash(read, next, "alert-success"), "Hello");
    EXPECT_EQ(read.Header().Get("Set-Cookie"),
              "alert-success=; Path=/; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=0");

    Response none;
    EXPECT_EQ(GetFlash(none, request("GET", "/"), "alert-success"), "");
    EXPECT_FALSE(none.Header().Has("Set-Cookie"));

    Response bad;
    const auto broken =
        GetFlash(bad, request("GET", "/", {{"Cookie", "alert-success=SGVsbG8"}}), "alert-success");
    // The value without its padding "=" does not decode. The read fails and the cookie is not
    // cleared.
    EXPECT_FALSE(broken);
    EXPECT_FALSE(bad.Header().Has("Set-Cookie")) << "an undecodable flash stays";
    // URL-safe alphabet: "-" and "_" decode, "+" and "/" do not.
    Response url;
    // Only the URL-safe alphabet decodes, so "+" and "/" make the read fail.
    EXPECT_EQ(GetFlash(url, request("GET", "/", {{"Cookie", "f=-_-_"}}), "f"), "\xfb\xff\xbf");
    EXPECT_FALSE(GetFlash(url, request("GET", "/", {{"Cookie", "f=+/+/"}}), "f"));
}

// ---- printer and status endpoints ----

TEST_F(OperatorTest, ChoosingAPrinterSetsItFlashesOnceAndRedirectsHome) {
    struct Case {
        std::string Target;
        std::string Name;
    };
    // The name is taken from the decoded path: %20 and "+" both give a space, and a doubly escaped
    // slash ends up as a plain "/". An empty name is accepted as well.
    for (const Case& c : std::vector<Case>{{"/printer/Zebra%20LP2844", "Zebra LP2844"},
                                           {"/printer/Zebra+LP2844", "Zebra LP2844"},
                                           {"/printer/100%25", "100%"},
                                           {"/printer/a%252Fb", "a/b"},
                                           {"/printer/", ""}}) {
        SCOPED_TRACE(c.Target);
        const Response res = serve(request("GET", c.Target));
        EXPECT_EQ(res.Status(), 302U);
        EXPECT_EQ(header(res, "Location"), "/");
        EXPECT_EQ(config_.Printer(), c.Name);
        const std::string flash = cookiePair(res, "alert-success");
        ASSERT_FALSE(flash.empty());
        // The flash keeps the name raw inside markup. Escaping happens only when the home page
        // renders it.
        EXPECT_EQ(DecodeBase64Url(flash.substr(flash.find('=') + 1)).value_or("?"),
                  "Default printer is now set to <strong>" + c.Name + "</strong>");
    }
    EXPECT_THAT(log_->Messages(), Contains("Set printer to: 100%\n"));

    const Response chosen = serve(request("GET", "/printer/%3Ci%3E%26x"));
    const std::string flash = cookiePair(chosen, "alert-success");
    // Sending the flash cookie back shows it with the name escaped and expires it. A request
    // without the cookie shows no flash.
    const Response home = serve(request("GET", "/", {{"Cookie", flash}}));
    EXPECT_THAT(home.Body(),
                HasSubstr("<div class=\"alert alert-success\" role=\"alert\">Default "
                          "printer is now set to <strong>&lt;i&gt;&amp;x</strong></div>"));
    EXPECT_THAT(setCookies(home), Contains(HasSubstr("alert-success=; Path=/; Expires=")));
    EXPECT_THAT(serve(request("GET", "/")).Body(), Not(HasSubstr("alert-success")));
}

TEST_F(OperatorTest, PrinterListIsCompactJsonOrNull) {
    setPrinters({"zebra", "Second"});
    config_.SetPrinter("Second");
    const Response res = serve(request("GET", "/printers"));
    // Compact JSON in runner order, with default true only for the configured printer. An empty
    // list comes back as null rather than [].
    EXPECT_EQ(res.Body(), R"([{"name":"zebra","default":false},{"name":"Second","default":true}])");
    EXPECT_EQ(header(res, "Content-Type"), "application/json");
    EXPECT_EQ(header(res, "Access-Control-Allow-Origin"), "*");
    setPrinters({});
    EXPECT_EQ(serve(request("GET", "/printers")).Body(), "null");
}

TEST_F(OperatorTest, HeartbeatReceiverAnswersTheFixedReply) {
    Request req = request("POST", "/heartbeat");
    req.Body = R"({"online":"1"})";
    const Response res = serve(req);
    // A fixed 27-byte reply no matter what was posted. The posted body is logged line for line.
    EXPECT_EQ(res.Body(), R"({"labels": ["foo", "fldD"]})");
    EXPECT_EQ(res.Body().size(), 27U);
    EXPECT_EQ(header(res, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_THAT(log_->Messages(), Contains("heart beat post back"));
    EXPECT_THAT(log_->Messages(), Contains(R"({"online":"1"})"));
}

TEST_F(OperatorTest, ShutdownSendsTheLastBeatThenStopsAfterTheReply) {
    // With no heartbeat URL, no last beat is sent. The server stops only when AfterSend runs after
    // the reply has gone.
    const Response quiet = serve(request("GET", "/shutdown"));
    EXPECT_EQ(quiet.Body(), "Goodbye. :)");
    EXPECT_EQ(lastBeatOnline_, "<not sent>") << "no heartbeat URL, no last beat";
    EXPECT_FALSE(stopped_) << "not before the reply has gone";
    ASSERT_TRUE(quiet.AfterSend);
    quiet.AfterSend();
    EXPECT_TRUE(stopped_);

    config_.HeartBeatURL = "http://127.0.0.1:1/hb";
    stopped_ = false;
    const Response res = serve(request("GET", "/shutdown"));
    EXPECT_EQ(res.Body(), "Goodbye. :)");
    // With a heartbeat URL set, the last beat goes out during the request and reports the server
    // as offline.
    EXPECT_EQ(lastBeatOnline_, "0");
    EXPECT_THAT(log_->Messages(), Contains("Sending shutdown heart beat"));
    EXPECT_THAT(log_->Messages(), Contains("Initiating regular shutdown"));
}

// ---- other sites ----

TEST_F(OperatorTest, OtherSitesCannotChangeStateButMayPrintAndRead) {
    using Headers = std::vector<std::pair<std::string, std::string>>;
    // Seen as foreign: cross-site fetch metadata, another host in Origin, the same host on another
    // port, an Origin of null, a Referer naming the host differently, and a foreign Origin even
    // when the Referer matches.
    const std::vector<Headers> foreign{
        {{"Host", "127.0.0.1:8080"}, {"Sec-Fetch-Site", "cross-site"}},
        {{"Host", "127.0.0.1:8080"}, {"Origin", "https://shop.example"}},
        {{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:9999"}},
        {{"Host", "127.0.0.1:8080"}, {"Origin", "null"}},
        {{"Host", "127.0.0.1:8080"}, {"Referer", "http://localhost:8080/page"}},
        {{"Host", "127.0.0.1:8080"},
         {"Origin", "http://evil.example"},
         {"Referer", "http://127.0.0.1:8080/"}},
    };
    writeFile("config.json", "{}");
    for (const auto& h : foreign) {
        SCOPED_TRACE(h.back().first + ": " + h.back().second);
        // Each state-changing route, GET or POST, is refused with 403.
        for (Request req : {request("GET", "/printer/Evil", h), request("POST", "/printer/Evil", h),
                            request("GET", "/shutdown", h),
                            formPost("/config", {{"config", R"({"port":"1"})"}}, h)}) {
            const Response res = serve(req);
            EXPECT_EQ(res.Status(), 403U) << req.Method << " " << req.Target;
        }
        // Label printing and the read-only routes stay open to other sites.
        EXPECT_EQ(serve(formPost("/", {{"label", "QUJD"}}, h)).Status(), 200U);
        EXPECT_EQ(serve(request("GET", "/printers", h)).Status(), 200U);
        EXPECT_EQ(serve(request("GET", "/config", h)).Status(), 200U);
    }
    EXPECT_EQ(config_.Printer(), "zebra");
    EXPECT_FALSE(stopped_);
    EXPECT_EQ(readFile("config.json"), "{}");
    // The label post got through once for each foreign header set.
    EXPECT_EQ(lprCalls().size(), foreign.size());
    EXPECT_THAT(log_->Messages(),
                Contains(HasSubstr("Refused a request from another site: GET /shutdown")));

    // Seen as the server's own: no headers at all, same-origin metadata, a Referer whose host
    // differs from Host only in case and an explicit port 80, and Sec-Fetch-Site none.
    const std::vector<Headers> own{
        {},
        {{"Host", "127.0.0.1:8080"},
         {"Sec-Fetch-Site", "same-origin"},
         {"Origin", "http://127.0.0.1:8080"}},
        {{"Host", "localhost"}, {"Referer", "http://LOCALHOST:80/"}},
        {{"Host", "127.0.0.1:8080"}, {"Sec-Fetch-Site", "none"}},
    };
    for (const auto& h : own) {
        EXPECT_EQ(serve(request("GET", "/printer/Mine", h)).Status(), 302U);
    }
    EXPECT_EQ(config_.Printer(), "Mine");
}

// ---- configuration editor ----

constexpr std::string_view kStored =
    "{\n  \"host\": \"127.0.0.1\",\n  \"Password\": \"hunter\\\"2\",\n  \"queues\": [\n"
    "    {\"type\": \"sqs\", \"key\": \"AK\", \"secret\": \"S1\"},\n"
    "    {\"type\": \"beanstalkd\", \"endpoint\": \"127.0.0.1:11300\"},\n"
    "    {\"type\": \"sqs\", \"secret\": \"S3\"}\n  ]\n}\n";

// The editor hides every secret. Saving the shown text with one change puts the stored secrets
// back and writes the file with mode 0600, since it holds a password.
TEST_F(OperatorTest, EditorHidesSecretsAndSavingKeepsThem) {
    writeFile("config.json", std::string(kStored));
    const Response page = serve(request("GET", "/config"));
    const std::string& body = page.Body();
    EXPECT_EQ(header(page, "Access-Control-Allow-Origin"), "*");
    EXPECT_THAT(body, HasSubstr("File: " + dir_.string() + "/config.json"));
    EXPECT_THAT(body, Not(HasSubstr("hunter")));
    EXPECT_THAT(body, Not(HasSubstr("S1")));
    EXPECT_THAT(body, Not(HasSubstr("S3")));
    EXPECT_THAT(body, HasSubstr("&quot;Password&quot;: &quot;(hidden: unchanged)&quot;"));

    // What the editor shows, changed in one place and posted back.
    const std::string shown = MaskSecrets(kStored);
    std::string edited = shown;
    edited.replace(edited.find("127.0.0.1"), 9, "localhost");
    const Response saved = serve(formPost("/config", {{"config", edited}}));
    EXPECT_EQ(saved.Status(), 302U);
    EXPECT_EQ(header(saved, "Location"), "/config");
    std::string want(kStored);
    want.replace(want.find("127.0.0.1"), 9, "localhost");
    EXPECT_EQ(readFile("config.json"), want);
    EXPECT_EQ(modeOf("config.json"), 0600U) << "it holds a password";

    // The warning shows once.
    const std::string flash = cookiePair(saved, "alert-warning");
    // The save's warning flash shows on the next /config page and not on the one after.
    const Response next = serve(request("GET", "/config", {{"Cookie", flash}}));
    EXPECT_THAT(next.Body(), HasSubstr("<div class=\"alert alert-warning\" role=\"alert\">Changes "
                                       "will take effect the next time you restart the Tallowbird "
                                       "Print Server.</div>"));
    EXPECT_THAT(serve(request("GET", "/config")).Body(), Not(HasSubstr("alert-warning")));
}

TEST_F(OperatorTest, EditorWritesNothingTheNextStartCouldNotRead) {
    // Mode 0640 is set beforehand, so later steps can check that a save keeps it.
    writeFile("config.json", "{\"port\": \"8080\"}", 0640);
    for (const std::string text :
         {"{\"port\": 8080}", "{\"port\": \"1\"", "<script>", "\xEF\xBB\xBF{}"}) {
        SCOPED_TRACE(text);
        const Response res = serve(formPost("/config", {{"config", text}}));
        EXPECT_EQ(res.Status(), 302U);
        EXPECT_EQ(readFile("config.json"), "{\"port\": \"8080\"}");
        const std::string flash = cookiePair(res, "alert-warning");
        const std::string message =
            DecodeBase64Url(flash.substr(flash.find('=') + 1)).value_or("?");
        EXPECT_THAT(message, ::testing::StartsWith("Not saved: the server could not start with "
                                                   "this configuration ("));
        EXPECT_THAT(message, Not(HasSubstr("<"))) << "the reader's text is escaped";
    }
    // However long the reader's complaint (it quotes what it last read), the warning fits in a
    // cookie.
    const Response longer =
        serve(formPost("/config", {{"config", "{\"port\": \"" + std::string(10000, 'k')}}));
    // The reader's message is cut short enough that the whole cookie stays under 1000 bytes.
    EXPECT_LT(cookiePair(longer, "alert-warning").size(), 1000U);
    EXPECT_EQ(readFile("config.json"), "{\"port\": \"8080\"}");

    // A placeholder where nothing is stored stands for nothing.
    const Response orphan = serve(formPost("/config", {{"config", MaskSecrets(kStored)}}));
    EXPECT_EQ(readFile("config.json"), "{\"port\": \"8080\"}");
    const std::string flash = cookiePair(orphan, "alert-warning");
    EXPECT_THAT(DecodeBase64Url(flash.substr(flash.find('=') + 1)).value_or("?"),
                HasSubstr("has no stored value"));

    // Empty: nothing written, no flash.
    const Response empty = serve(formPost("/config", {{"config", ""}}));
    EXPECT_EQ(header(empty, "Location"), "/config");
    EXPECT_TRUE(setCookies(empty).empty());

    // Valid without credentials: written, the file keeps its mode.
    serve(formPost("/config", {{"config", "{\"port\": \"9000\"}"}}));
    EXPECT_EQ(readFile("config.json"), "{\"port\": \"9000\"}");
    EXPECT_EQ(modeOf("config.json"), 0640U);
    // The query does not count.
    serve(formPost("/config?config=%7B%7D", {}));
    EXPECT_EQ(readFile("config.json"), "{\"port\": \"9000\"}");
}

TEST_F(OperatorTest, EditorCreatesAMissingFileReadableByAll) {
    const Response page = serve(request("GET", "/config"));
    EXPECT_EQ(page.Status(), 200U);
    serve(formPost("/config", {{"config", "{}"}}));
    EXPECT_EQ(readFile("config.json"), "{}");
    // A file created by a save of text with no credentials gets mode 0644.
    EXPECT_EQ(modeOf("config.json"), 0644U);
}

struct MaskCase {
    std::string Name;
    std::string Text;
    std::string Masked;
};
// Makes gtest print a case by its Name instead of dumping the struct's bytes.
void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.Name; }
class MaskSecretsTest : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskSecretsTest, HidesOnlyCredentials) {
    EXPECT_EQ(MaskSecrets(GetParam().Text), GetParam().Masked);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MaskSecretsTest,
    ::testing::Values(
        MaskCase{"TopLevelPasswordAnyCase", R"j({"PASSWORD":"a","password" : "b\"c"})j",
                 R"j({"PASSWORD":"(hidden: unchanged)","password" : "(hidden: unchanged)"})j"},
        MaskCase{"NestedPasswordIsNotTheLogin", R"j({"heart_beat_params":{"password":"p"}})j",
                 R"j({"heart_beat_params":{"password":"p"}})j"},
        MaskCase{"QueueSecretsOnly",
                 R"j({"queues":[{"secret":"s","key":"k"},"secret",{"Secret":"t"}],"secret":"x"})j",
                 R"j({"queues":[{"secret":"(hidden: unchanged)","key":"k"},"secret",)j"
                 R"j({"Secret":"(hidden: unchanged)"}],"secret":"x"})j"},
        MaskCase{"NonStringValuesStay", R"j({"password":null,"queues":null})j",
                 R"j({"password":null,"queues":null})j"},
        MaskCase{"BrokenJsonStillHidesByName",
                 "{\"password\": \"p\",\n\"queues\": [{\"secret\": \"s\"",
                 "{\"password\": \"(hidden: unchanged)\",\n\"queues\": [{\"secret\": "
                 "\"(hidden: unchanged)\""},
        MaskCase{"NothingSecret", "{\"host\": \"a\"}\n", "{\"host\": \"a\"}\n"}),
    [](const ::testing::TestParamInfo<MaskCase>& p) { return p.param.Name; });

TEST(RestoreSecretsTest, PlaceholdersTakeTheValueAtTheSamePlace) {
    const std::string stored =
        R"j({"password":"p\u0041","queues":[{"secret":"s0"},{"secret":"s1"}]})j";
    const std::string posted = R"j({"password":"(hidden: unchanged)","queues":[{"secret":"new"},)j"
                               R"j({"secret":"(hidden: unchanged)"}]})j";
    EXPECT_EQ(RestoreSecrets(posted, stored),
              R"j({"password":"p\u0041","queues":[{"secret":"new"},{"secret":"s1"}]})j");
    EXPECT_FALSE(
        RestoreSecrets(R"j({"queues":[{},{},{"secret":"(hidden: unchanged)"}]})j", stored));
    EXPECT_EQ(RestoreSecrets("not json", stored), "not json");
}

// ---- static files ----

TEST_F(OperatorTest, StaticFilesByExtensionFromDiskOrBuiltIn) {
    struct Case {
        std::string Path;
        unsigned Status;
        std::string Type;
    };
    // The content type comes from the extension. A name with no extension gets a Content-Type set
    // to "" rather than no header. Missing files and the bare folder give the plain-text 404.
    for (const Case& c : std::vector<Case>{
             {"/static/style.css", 200, "text/css; charset=utf-8"},
             {"/static/script.js", 200, "application/javascript"},
             {"/static/logo1x.png", 200, "image/png"},
             {"/static/glyphicons-halflings-regular.svg", 200, "image/svg+xml"},
             {"/static/glyphicons-halflings-regular.woff", 200, "font/woff"},
             {"/static/LICENSE.txt", 200, "text/plain; charset=utf-8"},
             {"/static/layout.html", 200, "text/html; charset=utf-8"},
             {"/static/embed", 200, ""},
             {"/static/nothing.css", 404, "text/plain; charset=utf-8"},
             {"/static/", 404, "text/plain; charset=utf-8"},
         }) {
        SCOPED_TRACE(c.Path);
        const Response res = serve(request("GET", c.Path));
        EXPECT_EQ(res.Status(), c.Status);
        EXPECT_EQ(header(res, "Content-Type"), c.Type);
        if (c.Status == 404) {
            EXPECT_EQ(res.Body(), "404 page not found\n");
        }
    }
    // With no override the built-in asset is served. A file on disk takes its place at the next
    // request.
    EXPECT_EQ(serve(request("GET", "/static/style.css")).Body(), *embed::Asset("embed/style.css"));
    writeFile("embed/style.css", "body{color:red}");
    EXPECT_EQ(serve(request("GET", "/static/style.css")).Body(), "body{color:red}");
}

TEST_F(OperatorTest, StaticFilesNeverLeaveTheirFolder) {
    writeFile("config.json", R"({"password":"p"})");
    writeFile("embed/ok.txt", "ok");
    // Dot segments, plain or percent-encoded in any case, and a climb out through a real file all
    // give neither a 200 nor the config's contents.
    for (const char* target :
         {"/static/../config.json", "/static/%2e%2e/config.json", "/static/..%2fconfig.json",
          "/static/%2E%2E%2Fconfig.json", "/static/ok.txt/../../config.json"}) {
        const Response res = serve(request("GET", target));
        EXPECT_THAT(res.Body(), Not(HasSubstr("password"))) << target;
        EXPECT_NE(res.Status(), 200U) << target;
    }
    // Straight to the handler, as if the path had not been made canonical.
    for (const char* path :
         {"/static/../config.json", "/static/a/../../config.json", "/static/.."}) {
        Request req = request("GET", path);
        // request() sets only Target, so Path is set to the raw text to reach staticFiles without
        // the normal path cleanup.
        req.Path = path;
        Response res;
        staticFiles(ctx_, req, res);
        EXPECT_EQ(res.Status(), 404U) << path;
    }
}

}  // namespace
}  // namespace tb::webserver
