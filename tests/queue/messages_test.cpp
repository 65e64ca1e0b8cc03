/*
 * Tests how one queue message becomes a print job, or a log line explaining why not.
 * processMessage reads the message as a JSON object with a base64 label and an optional printer,
 * or else as bare base64. It names the printer through the Printer interface and then prints the
 * raw bytes. handleQueueMessage does the same work through a Context that several loops share.
 * makeJobs builds a queue source from a config entry, and startPrintQueues starts one loop per
 * entry that makeJobs accepts. RecordingPrinter records the printer name that was current when
 * each job arrived, so the tests can see which printer every job went to.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/queues.hpp"
#include "common/base64.hpp"
#include "queue/beanstalk.hpp"
#include "queue/sqs.hpp"
#include "support/capture_sink.hpp"
#include "support/recording_runner.hpp"

namespace tb::app {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// printerConn as a message sees it: a name that lasts between messages, and each raw job.
class RecordingPrinter final : public Printer {
public:
    // Pairs the printer name that was current at print time with the raw bytes. The defaulted ==
    // lets EXPECT_EQ and ElementsAre compare whole vectors of jobs.
    struct Job {
        std::string Printer;
        std::string Bytes;
        bool operator==(const Job&) const = default;
    };
    explicit RecordingPrinter(std::string name) : name_(std::move(name)) {}
    // Each job takes a snapshot of name_ when it is printed, so a later SetName leaves earlier
    // jobs unchanged.
    void PrintRaw(std::string_view label) override { jobs_.push_back({name_, std::string(label)}); }
    // Only changes name_, and nothing here resets it between messages. A name therefore persists
    // unless processMessage sets it again itself.
    void SetName(std::string name) override { name_ = std::move(name); }

    std::vector<Job> jobs_;
    std::string name_;
};

// Lets gtest show a failing job as {printer, "bytes"} instead of a byte dump.
void PrintTo(const RecordingPrinter::Job& j, std::ostream* os) {
    *os << "{" << j.Printer << ", \"" << j.Bytes << "\"}";
}

// A small ZPL label; kB64, its base64 form, is the valid label in most cases.
const std::string kLabel = "^XA^FO50,50^FDHi^FS^XZ";
const std::string kB64 = EncodeBase64(kLabel);

struct MessageCase {
    std::string Name;
    std::string Message;
    std::vector<RecordingPrinter::Job> Jobs;  // on a handle named "zebra", configured "zebra"
    std::string LogLine;                      // the line after "Processing message from queue"
};

// Printing only the name keeps failure output short, since the deep-nesting message runs to
// hundreds of kilobytes.
void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.Name; }

class ProcessMessageTest : public testing::TestWithParam<MessageCase> {};

// Every case starts with the config and the printer both set to "zebra". A job tagged with any
// other name shows that the message's own printer was applied.
TEST_P(ProcessMessageTest, PrintsRawOrLogsWhyNot) {
    const MessageCase& c = GetParam();
    test::ScopedLogCapture log;
    configuration::Config config;
    config.SetPrinter("zebra");
    RecordingPrinter printer("zebra");
    processMessage(c.Message, config, printer);
    EXPECT_EQ(printer.jobs_, c.Jobs);
    // The processing line always comes first. An empty LogLine means a silent success with no
    // second line.
    std::vector<std::string> want = {"Processing message from queue"};
    if (!c.LogLine.empty()) {
        want.push_back(c.LogLine);
    }
    EXPECT_EQ(log->Messages(), want);
}

// kNotJson marks text that was not accepted as the expected JSON object; the base64 error that
// follows comes from then decoding the whole text. For example, "{" is illegal at byte 0, and the
// space in "hello world!" is illegal at byte 5. kBadLabel marks a well-formed object whose label
// string fails to decode.
const std::string kNotJson = "Got message from queue but was not JSON or base64: ";
const std::string kBadLabel =
    "Received JSON message from queue and processed JSON successfully but label was not base64: ";

// Builds an object whose "x" member is depth levels of nested empty arrays, placed before a valid
// label; depth 2 gives {"x": [[]], "label": "..."}.
std::string deeplyNested(std::size_t depth) {
    return "{\"x\": " + std::string(depth, '[') + std::string(depth, ']') + ", \"label\": \"" +
           kB64 + "\"}";
}

// A missing, null or empty printer falls back to the configured one. A missing or null label
// prints an empty job, and a repeated member takes its later value. Other members are ignored
// however deep they nest. A non-string label or printer, a top-level array, text after the object,
// or a leading byte order mark all reject the JSON reading. Bare base64 may contain CR/LF breaks,
// and "XlhBXlh" fails at byte 4 because its last group is short. The final lambda names each
// instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessMessageTest,
    testing::Values(
        MessageCase{"JsonWithPrinter",
                    R"({"label":")" + kB64 + R"(","printer":"Second"})",
                    {{"Second", kLabel}},
                    ""},
        MessageCase{
            "JsonWithoutPrinter", R"({"label":")" + kB64 + R"("})", {{"zebra", kLabel}}, ""},
        MessageCase{"JsonEmptyPrinter",
                    R"({"printer":"","label":")" + kB64 + R"("})",
                    {{"zebra", kLabel}},
                    ""},
        MessageCase{"BareBase64", kB64, {{"zebra", kLabel}}, ""},
        MessageCase{"BareBase64WithLineBreaks",
                    kB64.substr(0, 8) + "\r\n" + kB64.substr(8) + "\n",
                    {{"zebra", kLabel}},
                    ""},
        MessageCase{"EmptyZplLabel", "XlhBXlha", {{"zebra", "^XA^XZ"}}, ""},
        MessageCase{"EmptyObjectPrintsAnEmptyJob", "{}", {{"zebra", ""}}, ""},
        MessageCase{
            "NullLabelCountsAsMissing", R"({"label":null,"printer":null})", {{"zebra", ""}}, ""},
        MessageCase{"LaterMemberWins",
                    R"({"label":"AAAA","printer":"A","label":")" + kB64 + R"(","printer":"B"})",
                    {{"B", kLabel}},
                    ""},
        MessageCase{"OtherMembersIgnored",
                    R"({"meta":{"a":[1,true,null,{"label":5}]},"label":")" + kB64 + R"("})",
                    {{"zebra", kLabel}},
                    ""},
        MessageCase{
            "DeepNestingElsewhereIsHarmless", deeplyNested(200000), {{"zebra", kLabel}}, ""},
        MessageCase{"LabelNotBase64",
                    R"({"label":"not base64!","printer":"Second"})",
                    {},
                    kBadLabel + "illegal base64 data at input byte 3"},
        MessageCase{"LabelIsANumber",
                    R"({"label":12})",
                    {},
                    kNotJson + "illegal base64 data at input byte 0"},
        MessageCase{"PrinterIsANumber",
                    R"({"label":")" + kB64 + R"(","printer":7})",
                    {},
                    kNotJson + "illegal base64 data at input byte 0"},
        MessageCase{"LabelIsAnObject",
                    R"({"label":{"x":"y"}})",
                    {},
                    kNotJson + "illegal base64 data at input byte 0"},
        MessageCase{
            "List", R"(["XlhBXlha"])", {}, kNotJson + "illegal base64 data at input byte 0"},
        MessageCase{"TextAfterTheObject",
                    R"({"label":"XlhBXlha"} x)",
                    {},
                    kNotJson + "illegal base64 data at input byte 0"},
        MessageCase{"ByteOrderMark",
                    "\xEF\xBB\xBF{\"label\":\"XlhBXlha\"}",
                    {},
                    kNotJson + "illegal base64 data at input byte 0"},
        MessageCase{
            "Garbage", "hello world!", {}, kNotJson + "illegal base64 data at input byte 5"},
        MessageCase{
            "MissingPadding", "XlhBXlh", {}, kNotJson + "illegal base64 data at input byte 4"}),
    [](const testing::TestParamInfo<MessageCase>& p) { return p.param.Name; });

// "Second" applies to its own message only, and the next bare message goes back to "zebra". The
// bad-label message naming "Third" prints nothing, and a config change made before the fourth
// message is used for that message.
TEST(ProcessMessageTest, AMessagesPrinterLastsForThatMessageOnly) {
    test::ScopedLogCapture log;
    configuration::Config config;
    config.SetPrinter("zebra");
    RecordingPrinter printer("zebra");
    processMessage(R"({"label":"XlhBXlha","printer":"Second"})", config, printer);
    processMessage("XlhBXlha", config, printer);
    processMessage(R"({"label":"bad!","printer":"Third"})", config, printer);
    config.SetPrinter("Chosen_On_The_Web");
    processMessage(R"({"label":"XlhBXlha"})", config, printer);
    EXPECT_THAT(printer.jobs_, ElementsAre(RecordingPrinter::Job{"Second", "^XA^XZ"},
                                           RecordingPrinter::Job{"zebra", "^XA^XZ"},
                                           RecordingPrinter::Job{"Chosen_On_The_Web", "^XA^XZ"}));
}

// With no configured printer, nothing restores the name once a message sets it. "Second" therefore
// stays for later bare and label-only messages, and the failed "Third" message leaves it
// unchanged.
TEST(ProcessMessageTest, WithoutAConfiguredPrinterTheLastNamedOneStays) {
    test::ScopedLogCapture log;
    configuration::Config config;  // Printer() empty
    RecordingPrinter printer("zebra");
    processMessage("XlhBXlha", config, printer);
    processMessage(R"({"label":"XlhBXlha","printer":"Second"})", config, printer);
    processMessage("XlhBXlha", config, printer);
    processMessage(R"({"label":"bad!","printer":"Third"})", config, printer);
    processMessage(R"({"label":"XlhBXlha"})", config, printer);
    EXPECT_THAT(printer.jobs_, ElementsAre(RecordingPrinter::Job{"zebra", "^XA^XZ"},
                                           RecordingPrinter::Job{"Second", "^XA^XZ"},
                                           RecordingPrinter::Job{"Second", "^XA^XZ"},
                                           RecordingPrinter::Job{"Second", "^XA^XZ"}));
}

// Two threads share one Context and its SharedPrinter. Each runner call must carry the printer
// that matches its own payload, so one loop's printer name must never reach the other loop's job.
TEST(HandleQueueMessageTest, LoopsSharingPrinterConnNeverPrintOnEachOthersPrinter) {
    test::ScopedLogCapture log;
    test::RecordingRunner lpr;
    Context ctx;
    ctx.Config.SetPrinter("zebra");
    ctx.PrinterConn = std::make_unique<tbprint::SharedPrinter>("zebra", lpr);
    // Messages per loop; the count check below expects exactly twice this many runner calls.
    constexpr int kEach = 150;
    {
        // One loop's messages name "Second"; the other's are bare, for the configured printer.
        std::jthread named([&] {
            for (int i = 0; i < kEach; ++i) {
                handleQueueMessage(
                    R"({"label":")" + EncodeBase64("named") + R"(","printer":"Second"})", ctx);
            }
        });
        std::jthread bare([&] {
            for (int i = 0; i < kEach; ++i) {
                handleQueueMessage(EncodeBase64("bare"), ctx);
            }
        });
    }
    // Both jthreads were joined when the scope above closed, so every call is recorded by now.
    const auto calls = lpr.Calls();
    ASSERT_EQ(calls.size(), 2U * kEach);
    for (const auto& call : calls) {
        // Each call is expected to have five arguments, with the printer name at index 1 and the
        // printed bytes carried as the last one.
        ASSERT_EQ(call.Args.size(), 5U);
        ASSERT_TRUE(call.LastArgBytes.has_value());
        // "named" payloads must go to "Second", and "bare" ones to the configured "zebra".
        EXPECT_EQ(call.Args[1], *call.LastArgBytes == "named" ? "Second" : "zebra");
    }
}

// makeJobs returns null unless "type" is exactly "beanstalkd" or "sqs"; a different case, extra
// spaces, near names or a missing type all fail. Keys meant for the other kind are ignored, such
// as "url" for beanstalkd and "endpoint" for sqs.
TEST(MakeJobsTest, TypeIsMatchedExactly) {
    using Entry = std::map<std::string, std::string>;
    EXPECT_EQ(makeJobs(Entry{}), nullptr);
    EXPECT_EQ(makeJobs(Entry{{"endpoint", "127.0.0.1:11300"}}), nullptr);
    for (const std::string type : {"", "Beanstalkd", "BEANSTALKD", "beanstalk", " beanstalkd",
                                   "SQS", "Sqs", "sqs ", "amazon"}) {
        EXPECT_EQ(makeJobs(Entry{{"type", type}, {"endpoint", "127.0.0.1:1"}}), nullptr) << type;
    }
    auto jobs = makeJobs(Entry{{"type", "beanstalkd"},
                               {"endpoint", "127.0.0.1:11300"},
                               {"tube", "labels"},
                               {"url", "ignored"}});
    auto* b = dynamic_cast<queue::BeanstalkJobs*>(jobs.get());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->Endpoint, "127.0.0.1:11300");
    EXPECT_EQ(b->Tube, "labels");
    auto sqs = makeJobs(Entry{{"type", "sqs"},
                              {"region", "us-east-1"},
                              {"url", "http://127.0.0.1:1/000000000000/q"},
                              {"key", "K"},
                              {"secret", "S"},
                              {"endpoint", "ignored"}});
    auto* s = dynamic_cast<queue::SQSJobs*>(sqs.get());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Region, "us-east-1");
    EXPECT_EQ(s->URL, "http://127.0.0.1:1/000000000000/q");
    EXPECT_EQ(s->Key, "K");
    EXPECT_EQ(s->Secret, "S");
    // A beanstalkd entry with only its type still yields a source, with an empty endpoint and
    // tube.
    auto bare = makeJobs(Entry{{"type", "beanstalkd"}});
    b = dynamic_cast<queue::BeanstalkJobs*>(bare.get());
    ASSERT_NE(b, nullptr);
    EXPECT_THAT(b->Endpoint, IsEmpty());
    EXPECT_THAT(b->Tube, IsEmpty());
}

// A Context with no entries yields a set of size 0.
TEST(StartPrintQueuesTest, OneLoopPerUsableEntry) {
    test::ScopedLogCapture log;
    test::RecordingRunner lpr;
    Context ctx;
    ctx.PrinterConn = std::make_unique<tbprint::SharedPrinter>("zebra", lpr);
    EXPECT_EQ(startPrintQueues(ctx)->Size(), 0U);
    ctx.Config.Queues = {
        {{"type", "beanstalkd"}, {"endpoint", "127.0.0.1"}},  // fails at every poll, still a loop
        {{"tube", "x"}},
        {{"type", "Beanstalkd"}},
        {{"type", "sqs"}},  // no region: fails at every poll without a request
    };
    // Only the two entries with an exact type count, even though both fail at every poll. The
    // entry with no type and the one with a wrongly cased type are skipped.
    EXPECT_EQ(startPrintQueues(ctx)->Size(), 2U);
}

}  // namespace
}  // namespace tb::app
