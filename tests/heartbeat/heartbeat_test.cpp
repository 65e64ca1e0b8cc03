// One beat, the printing of a reply and the loop, with the network, lpr and the clock faked.
#include "heartbeat/heartbeat.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/base64.hpp"
#include "support/capture_sink.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_http_client.hpp"
#include "support/recording_runner.hpp"

namespace tb::heartbeat {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// kPdf opens with %PDF, the mark the reply cases expect to be printed as a document; kZpl has no
// such mark and goes raw.
const std::string kZpl = "^XA^FO50,50^ADN,36,20^FDHello^FS^XZ\n";
const std::string kPdf = "%PDF-1.4\n1 0 obj\n<<>>\nendobj\ntrailer\n<<>>\n%%EOF\n";

// Keeps the messages starting with prefix, so a test can count one kind of line among the loop's
// others.
std::vector<std::string> only(const std::vector<std::string>& messages, std::string_view prefix) {
    std::vector<std::string> out;
    std::copy_if(messages.begin(), messages.end(), std::back_inserter(out),
                 [prefix](const std::string& m) { return m.starts_with(prefix); });
    return out;
}

// The lpr arguments without the job file, and the job file's bytes.
struct Job {
    std::vector<std::string> Args;
    std::string Bytes;
    bool operator==(const Job&) const = default;
};
void PrintTo(const Job& j, std::ostream* os) {
    *os << ::testing::PrintToString(j.Args) << " " << ::testing::PrintToString(j.Bytes);
}
// Reads the runner's record: non-lpr commands such as lpstat are skipped, and the last argument,
// the job file path, is dropped and replaced by the bytes LastArgBytes holds, with "?" when none
// were kept so a missing capture shows as a mismatch.
std::vector<Job> jobs(const test::RecordingRunner& runner) {
    std::vector<Job> out;
    for (const auto& call : runner.Calls()) {
        if (call.Command != "lpr") {
            continue;
        }
        out.push_back({{call.Args.begin(), call.Args.end() - 1}, call.LastArgBytes.value_or("?")});
    }
    return out;
}

// Each test starts from a config with a fixed host, version, URL, printer zebra and port 8080,
// completed by FillDefaults.
class HeartbeatTest : public ::testing::Test {
protected:
    HeartbeatTest() {
        config_.Host = "192.168.1.20";
        config_.Version = "1.0.0";
        config_.HeartBeatURL = "https://central.test/beat";
        config_.SetPrinter("zebra");
        config_.SetPort("8080");
        config_.FillDefaults();
    }

    // Wires the fakes in: commands go to lpr_, the printer list is fixed to zebra and Office, and
    // exitProcess records the status instead of ending the test process; the clock is the real one
    // unless a test passes a fake.
    Services services(HttpClient& http, const Clock& clock = RealClock()) {
        return Services{
            .Http = http,
            .Commands = lpr_,
            .Time = clock,
            .getPrinters =
                [] {
                    return std::vector<std::string>{"zebra", "Office"};
                },
            .exitProcess = [this](int status) { exits_.push_back(status); },
            .CaFile = "/etc/tb/central-ca.pem",
        };
    }

    test::ScopedLogCapture log_;
    configuration::Config config_;
    // Every command gets an empty reply until a test calls SetReply.
    test::RecordingRunner lpr_{RunResult{"", {}}};
    std::vector<int> exits_;
};

TEST_F(HeartbeatTest, SendPostsTheRecordAndGivesBackTheReply) {
    // The params are given shop first but the body below lists api_key first, so they are written
    // in key order.
    config_.HeartBeatParams = {{"shop", "42"}, {"api_key", "k"}};
    test::FakeHttpClient http([](const HttpRequest&) { return HttpReply{500, "busy"}; });

    const std::string reply = Reporter(services(http)).Send(config_);

    EXPECT_EQ(reply, "busy");  // any status is a reply
    const auto reqs = http.Requests();
    ASSERT_EQ(reqs.size(), 1U);
    const HttpRequest& req = reqs[0];
    EXPECT_EQ(req.Method, "POST");
    EXPECT_EQ(req.Url, "https://central.test/beat");
    // The whole body is compared as text, so field order and spacing are part of what is checked.
    EXPECT_EQ(req.Body, R"({"printer":{"printer":"zebra","available_printers":["zebra","Office"],)"
                        R"("port":"8080","online":"1","ip":"192.168.1.20","version":"1.0.0",)"
                        R"("params":{"api_key":"k","shop":"42"}}})");
    using H = std::pair<std::string, std::string>;
    EXPECT_THAT(req.Headers, ElementsAre(H{"User-Agent", "Tallowbird-PrintServer/1.1"},
                                         H{"Content-Type", "application/json"},
                                         H{"Accept", "application/json"}));
    EXPECT_TRUE(req.FollowRedirects);
    EXPECT_EQ(req.CaFile, "/etc/tb/central-ca.pem");
    EXPECT_EQ(req.ConnectTimeout, 10s);
    EXPECT_EQ(req.TotalTimeout, 30s);
    // A reply is logged in full between the start and end lines.
    EXPECT_THAT(log_->Messages(), ElementsAre("start of heart beat", "heartbeat result body: busy",
                                              "end of heart beat"));
}

TEST_F(HeartbeatTest, SendReadsTheValuesThatChangeAtTheMomentOfTheBeat) {
    test::FakeHttpClient http;
    const Reporter reporter(services(http));
    // The same Reporter sends twice; the second body shows the printer, port and online value are
    // read from the config at each Send, not fixed when the Reporter was built.
    reporter.Send(config_);
    config_.SetPrinter("Office");
    config_.SetOnline("0");
    config_.SetPort("40123");
    reporter.Send(config_);

    const auto reqs = http.Requests();
    ASSERT_EQ(reqs.size(), 2U);
    EXPECT_THAT(reqs[0].Body, ::testing::HasSubstr(R"("printer":"zebra",)"));
    EXPECT_THAT(reqs[1].Body, ::testing::HasSubstr(R"("printer":"Office",)"));
    EXPECT_THAT(reqs[1].Body, ::testing::HasSubstr(R"("port":"40123","online":"0",)"));
}

TEST_F(HeartbeatTest, PrinterNamesComeFromLpstatByDefault) {
    test::FakeHttpClient http;
    lpr_.SetReply({"device for Label_Writer: usb://Zebra/LP2844\n", {}});
    Services s = services(http);
    // With no printer function the names come from running lpstat through Commands; the device
    // line set above yields the single name Label_Writer.
    s.getPrinters = nullptr;

    Reporter(s).Send(config_);

    ASSERT_EQ(http.Requests().size(), 1U);
    EXPECT_THAT(http.Requests()[0].Body,
                ::testing::HasSubstr(R"("available_printers":["Label_Writer"],)"));
    ASSERT_FALSE(lpr_.Calls().empty());
    EXPECT_EQ(lpr_.Calls()[0].Command, "lpstat");
}

TEST_F(HeartbeatTest, AFailedSendIsLoggedAndGivesNothing) {
    test::FakeHttpClient http([](const HttpRequest&) -> Result<HttpReply> {
        return Fail("Failed to connect to 127.0.0.1 port 9: Connection refused");
    });

    // A transport failure is logged with its message and Send gives an empty string; there is no
    // end line and the process is not ended.
    EXPECT_EQ(Reporter(services(http)).Send(config_), "");
    EXPECT_THAT(log_->Messages(),
                ElementsAre("start of heart beat",
                            "Error sending heart beat json: Failed to connect to 127.0.0.1 port 9: "
                            "Connection refused"));
    EXPECT_THAT(exits_, IsEmpty());
}

TEST_F(HeartbeatTest, AnUnparsableUrlEndsTheProcessWithStatus1) {
    // Each URL fails to parse, covering an out-of-range port, a control byte, a space in the host,
    // an embedded NUL (16 bytes, so the literal is built with its length) and text with no valid
    // scheme. Because the fake exit returns, Send still goes on to return an empty string without
    // sending a request.
    for (const std::string& url : std::vector<std::string>{
             "http://127.0.0.1:99999/", "http://127.0.0.1/\x01", "http://exa mple.test/",
             std::string("http://a.test/\0b", 16), "127.0.0.1:8080/beat"}) {
        SCOPED_TRACE(url);
        exits_.clear();
        config_.HeartBeatURL = url;
        test::FakeHttpClient http;

        EXPECT_EQ(Reporter(services(http)).Send(config_), "");

        EXPECT_THAT(exits_, ElementsAre(1));
        EXPECT_THAT(http.Requests(), IsEmpty());
        EXPECT_THAT(log_->Messages().back(),
                    ::testing::StartsWith("heart_beat_url cannot be parsed: "));
    }
}

TEST_F(HeartbeatTest, AUrlOfAnotherSchemeParsesAndFailsAsASend) {
    // A scheme other than http parses, so no exit follows; the request goes to the client, which
    // decides the outcome.
    config_.HeartBeatURL = "ftp://127.0.0.1/beat";
    test::FakeHttpClient http;
    Reporter(services(http)).Send(config_);
    EXPECT_THAT(exits_, IsEmpty());
    EXPECT_EQ(http.Requests().size(), 1U);
}

// Jobs lists each expected lpr call, in order, as its arguments without the job file plus that
// file's bytes.
struct ReplyCase {
    std::string Name;
    std::string Reply;
    std::vector<Job> Jobs;
    // Every line the reply's printing logs, lpr's aside; a trailing "*" stands for any rest.
    std::vector<std::string> Log;
};
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.Name; }

std::string b64(std::string_view s) { return EncodeBase64(s); }
// Texts are placed between quotes unescaped, so only base64 or other text without quotes or
// backslashes may be passed.
std::string labels(const std::vector<std::string>& texts) {
    std::string out = R"({"labels":[)";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        out += (i == 0 ? "\"" : ",\"") + texts[i] + "\"";
    }
    return out + "]}";
}

// Built with its length, 16, because the signature and chunk length hold NUL bytes that would
// otherwise end the literal.
const std::string kPng("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
// Both messages end in two spaces, after which the reason is appended, as the cases below show.
const std::string kDecodeError = "Found labels in heartbeat, but unable to base64 decode:  ";
const std::string kJsonError = "Unable to unmarshal heartbeat body from remote:  ";

class ProcessReplyTest : public HeartbeatTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ProcessReplyTest, PrintsEachReadableLabelInOrder) {
    const ReplyCase& c = GetParam();
    test::FakeHttpClient http;

    Reporter(services(http)).processHeartbeatResp(c.Reply, config_);

    EXPECT_EQ(jobs(lpr_), c.Jobs);
    std::vector<std::string> logged;
    for (const auto& m : log_->Messages()) {
        // Lines naming the printer and empty lines are left out so each case lists only what its
        // printing has to say.
        if (!m.starts_with("Printer Name is: ") && !m.empty()) {
            logged.push_back(m);
        }
    }
    ASSERT_EQ(logged.size(), c.Log.size()) << ::testing::PrintToString(logged);
    for (std::size_t i = 0; i < logged.size(); ++i) {
        // A trailing * turns the line into a prefix check, used where the JSON parser's wording is
        // not pinned.
        if (c.Log[i].ends_with('*')) {
            EXPECT_TRUE(logged[i].starts_with(c.Log[i].substr(0, c.Log[i].size() - 1)))
                << logged[i];
        } else {
            EXPECT_EQ(logged[i], c.Log[i]);
        }
    }
}

// Raw jobs add -o raw; documents such as PDF and PostScript go without it.
const std::vector<std::string> kRaw = {"-P", "zebra", "-o", "raw"};
const std::vector<std::string> kDoc = {"-P", "zebra"};

// A label that fails to decode is skipped and the labels after it still print. PostScript gets the
// same "Detected PDF" line as PDF, and a PNG goes raw as it is. A number in the list is reported
// and printed as an empty raw job. An empty reply logs nothing, while a reply that is not JSON
// logs the parse error.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessReplyTest,
    ::testing::Values(ReplyCase{"ZplRawThenPdfAsDocument",
                                labels({b64(kZpl), b64(kPdf)}),
                                {{kRaw, kZpl}, {kDoc, kPdf}},
                                {"Detected PDF, sending to printer without raw option"}},
                      ReplyCase{"PostScriptIsADocumentAndAPictureGoesRawUnconverted",
                                labels({b64("%!PS-Adobe-3.0\n"), b64(kPng)}),
                                {{kDoc, "%!PS-Adobe-3.0\n"}, {kRaw, kPng}},
                                {"Detected PDF, sending to printer without raw option"}},
                      ReplyCase{"BadBase64IsSkipped",
                                labels({"not base64!", b64(kZpl)}),
                                {{kRaw, kZpl}},
                                {kDecodeError + "illegal base64 data at input byte 3"}},
                      // The fixed reply of this server's own test receiver.
                      ReplyCase{"TestReceiverReply",
                                R"({"labels": ["foo", "fldD"]})",
                                {{kRaw, "~WC"}},
                                {kDecodeError + "illegal base64 data at input byte 0"}},
                      ReplyCase{"EmptyList", R"({"labels":[]})", {}, {}},
                      ReplyCase{"NoLabels", R"({"ok":true})", {}, {}},
                      ReplyCase{"EmptyReplyLogsNothing", "", {}, {}},
                      ReplyCase{"NotJson", "<html>oops</html>", {}, {kJsonError + "*"}},
                      ReplyCase{"NonTextMembersAreEmptyLabels",
                                R"({"labels":[7,")" + b64(kZpl) + R"("]})",
                                {{kRaw, ""}, {kRaw, kZpl}},
                                {kJsonError + "labels[0] is a number, not a text"}}),
    [](const ::testing::TestParamInfo<ReplyCase>& p) { return p.param.Name; });

TEST_F(HeartbeatTest, LabelsGoToThePrinterChosenAtThatMoment) {
    test::FakeHttpClient http;
    config_.SetPrinter("Office Laser");
    Reporter(services(http)).processHeartbeatResp(labels({b64(kZpl)}), config_);
    // The printer is read from the config when the reply is processed, and a name with a space
    // stays one argument.
    EXPECT_THAT(jobs(lpr_), ElementsAre(Job{{"-P", "Office Laser", "-o", "raw"}, kZpl}));
}

TEST_F(HeartbeatTest, IntervalZeroSendsNothing) {
    test::FakeHttpClient http;
    // An interval of 0 logs once and returns at once, with no request.
    Reporter(services(http)).Start(0, config_, std::stop_token());
    EXPECT_THAT(log_->Messages(), ElementsAre("Interval was set to 0, skipping heart beat"));
    EXPECT_THAT(http.Requests(), IsEmpty());
}

TEST_F(HeartbeatTest, BeatsPrintTheirLabelsBeforeTheNextBeatAndPauseForTheInterval) {
    // Three beats on a fake clock, 60 s apart; the fake reply counts printed jobs at each request,
    // and 0, 1, 2 shows each reply's labels are printed before the next beat is sent.
    const auto t0 = std::chrono::system_clock::time_point{} + 1000h;
    test::FakeClock clock(t0);
    std::stop_source stop;
    std::vector<std::size_t> printedBeforeBeat;
    test::FakeHttpClient http([&](const HttpRequest&) -> Result<HttpReply> {
        printedBeforeBeat.push_back(jobs(lpr_).size());
        if (printedBeforeBeat.size() == 3) {
            stop.request_stop();
        }
        return HttpReply{200, labels({b64(kZpl)})};
    });

    Reporter(services(http, clock)).Start(60, config_, stop.get_token());

    EXPECT_THAT(printedBeforeBeat, ElementsAre(0, 1, 2));
    EXPECT_EQ(jobs(lpr_).size(), 3U);  // the reply that came with the stop still prints
    // Three minutes means a 60 s pause also follows the beat whose request asked to stop.
    EXPECT_EQ(clock.Now() - t0, 3min);
    EXPECT_EQ(only(log_->Messages(), "Sending heartbeat").size(), 3U);
}

TEST_F(HeartbeatTest, ANegativeIntervalWarnsOnceAndDoesNotPause) {
    const auto t0 = std::chrono::system_clock::time_point{} + 1000h;
    test::FakeClock clock(t0);
    std::stop_source stop;
    int beats = 0;
    test::FakeHttpClient http([&](const HttpRequest&) -> Result<HttpReply> {
        // Stops as soon as the clock has moved or at the third beat; the clock staying at t0 shows
        // a negative interval never pauses.
        if (clock.Now() != t0 || ++beats == 3) {
            stop.request_stop();
        }
        return HttpReply{200, ""};
    });

    Reporter(services(http, clock)).Start(-5, config_, stop.get_token());

    EXPECT_EQ(clock.Now(), t0);
    EXPECT_EQ(beats, 3);
    EXPECT_EQ(only(log_->Messages(), "Heart beat interval -5 is negative").size(), 1U);
}

// Waits for `done` up to a guard that only catches a hang.
bool finishes(std::atomic<bool>& done) {
    // 2000 rounds of 10 ms give a guard of 20 s.
    for (int i = 0; i < 2000 && !done; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    return done;
}

TEST_F(HeartbeatTest, StoppingTheLoopCancelsABeatInFlight) {
    std::atomic<bool> waiting{false};
    std::atomic<bool> sawCancel{false};
    // The fake returns only once the request's Cancel flag is set, so the loop can finish only if
    // stopping sets that flag.
    test::FakeHttpClient http([&](const HttpRequest& req) -> Result<HttpReply> {
        waiting = true;
        while (!req.Cancel->load()) {  // a central service that never answers
            std::this_thread::sleep_for(1ms);
        }
        sawCancel = true;
        return Fail("http: cancelled");
    });
    const Reporter reporter(services(http));
    std::atomic<bool> stopped{false};
    std::thread stopper;
    {
        // StartLoop runs the loop on a jthread with an hour's interval; the test waits until the
        // first request is inside the fake before stopping it.
        std::jthread loop = StartLoop(reporter, config_, 3600);
        while (!waiting) {
            std::this_thread::sleep_for(1ms);
        }
        // Stopping and joining happen on another thread so a hang shows up as finishes() failing
        // instead of blocking the test; stopper holds a reference to loop, so it is joined inside
        // this block, before loop is destroyed.
        stopper = std::thread([&loop, &stopped] {
            loop.request_stop();
            loop.join();
            stopped = true;
        });
        ASSERT_TRUE(finishes(stopped));
        stopper.join();
    }
    EXPECT_TRUE(sawCancel);
    EXPECT_THAT(only(log_->Messages(), "Error sending heart beat json: "),
                ElementsAre("Error sending heart beat json: http: cancelled"));
}

TEST_F(HeartbeatTest, StoppingTheLoopWakesThePause) {
    std::atomic<int> beats{0};
    test::FakeHttpClient http([&](const HttpRequest&) -> Result<HttpReply> {
        ++beats;
        return HttpReply{200, ""};
    });
    const Reporter reporter(services(http));  // the real clock: a pause of an hour
    std::atomic<bool> stopped{false};
    // The join below can end within the guard only if stopping wakes the pause; beats staying at 1
    // shows that waking sends no further beat.
    std::jthread loop = StartLoop(reporter, config_, 3600);
    while (beats == 0) {
        std::this_thread::sleep_for(1ms);
    }
    std::thread stopper([&loop, &stopped] {
        loop.request_stop();
        loop.join();
        stopped = true;
    });
    ASSERT_TRUE(finishes(stopped));
    stopper.join();
    EXPECT_EQ(beats, 1);
}

}  // namespace
}  // namespace tb::heartbeat
