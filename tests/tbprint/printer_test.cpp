/*
 * Tests how a Printer submits a label. It writes the bytes to a job file under /tmp, runs lpr on
 * that file through the injected runner, removes the file, and logs the printer name followed by
 * the tool's output. A recording runner captures each call's command and arguments, along with the
 * contents and mode of the file named by the last argument; by the time the assertions run, the
 * file is already gone. Further tests cover a runner error, a job file write that fails under a
 * file size limit, and SharedPrinter keeping each job's name, payload and log lines together under
 * concurrent use.
 */
#include "tbprint/printer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/capture_sink.hpp"
#include "support/matchers.hpp"
#include "support/recording_runner.hpp"
#include "tbprint/printer_private.hpp"

namespace tb::tbprint {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Every byte value, a NUL in the middle and a CRLF: what a binary label may hold.
std::string allBytes() {
    // The 256 byte values in order come first. Then follow a label with a CRLF, an embedded NUL
    // and a tail. The NUL is built with std::string(1, '\0') because a "\0" inside a literal would
    // end the C string there.
    std::string s;
    for (int i = 0; i < 256; ++i) {
        s += static_cast<char>(i);
    }
    return s + "^XA\r\n^XZ" + std::string(1, '\0') + "end";
}

bool exists(const std::string& path) { return std::filesystem::exists(path); }

// One submission. Raw chooses PrintRaw over Print. Name is also the gtest case name, so it may
// hold only letters, digits and underscores.
struct SubmitCase {
    std::string Name;  // test name
    bool Raw;
    std::string Printer;
    std::string Label;
};
// Prints a case by its name only, so a failure message does not dump a binary label.
void PrintTo(const SubmitCase& c, std::ostream* os) { *os << c.Name; }

class SubmitTest : public ::testing::TestWithParam<SubmitCase> {};

TEST_P(SubmitTest, RunsLprOnAFileHoldingTheBytesAndRemovesIt) {
    const SubmitCase& c = GetParam();
    test::ScopedLogCapture cap;
    // The runner returns empty output and a default outcome, which the test expects to be success.
    test::RecordingRunner runner({"", {}});
    Printer printer(c.Printer, runner);

    const PrintResult result = c.Raw ? printer.PrintRaw(c.Label) : printer.Print(c.Label);

    const auto calls = runner.Calls();
    ASSERT_EQ(calls.size(), 1U);
    EXPECT_EQ(calls[0].Command, "lpr");
    // In both forms, the job file path is the last lpr argument.
    const std::string path = calls[0].Args.back();
    if (c.Raw) {
        // Raw jobs add -o raw before the file. The printer name is always its own argument, so
        // names with spaces, or an empty name, pass through unsplit.
        EXPECT_THAT(calls[0].Args, ElementsAre("-P", c.Printer, "-o", "raw", path));
    } else {
        EXPECT_THAT(calls[0].Args, ElementsAre("-P", c.Printer, path));
    }
    EXPECT_THAT(path, StartsWith("/tmp/tallowbird-job-"));
    // Contents and mode were recorded while lpr was being run; by now the file must already be
    // gone.
    EXPECT_EQ(calls[0].LastArgBytes, c.Label);
    EXPECT_EQ(calls[0].LastArgMode, 0600U);
    EXPECT_FALSE(exists(path));
    EXPECT_THAT(result.Outcome, IsOk());
    // JobName is the file name under /tmp, without the directory.
    EXPECT_EQ("/tmp/" + result.JobName, path);
    // The output line is written even when lpr said nothing.
    EXPECT_THAT(cap->Messages(), ElementsAre("Printer Name is: " + c.Printer, ""));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SubmitTest,
    ::testing::Values(SubmitCase{"RawLabel", true, "Label_Writer", "^XA^FDHello^FS^XZ"},
                      SubmitCase{"RawAllByteValues", true, "Label_Writer", allBytes()},
                      SubmitCase{"RawEmptyLabel", true, "Label_Writer", ""},
                      SubmitCase{"RawNameWithSpaces", true, "Front Desk Zebra", "^XA^XZ"},
                      SubmitCase{"RawEmptyName", true, "", "^XA^XZ"},
                      SubmitCase{"DocumentPdf", false, "Office", "%PDF-1.4\n%%EOF\n"},
                      SubmitCase{"DocumentNameWithSpaces", false, "Front Desk Zebra", "%!PS\n"}),
    [](const ::testing::TestParamInfo<SubmitCase>& p) { return p.param.Name; });

TEST(PrintRawTest, LogsTheRunnerErrorThenTheOutput) {
    test::ScopedLogCapture cap;
    test::RecordingRunner runner(
        {"lpr: Error - The printer or class does not exist.\n", Fail("exit status 1")});
    // The printer is built with an empty name, and SetName replaces it before the print. The
    // logged name shows the later one is used.
    Printer printer("", runner);
    printer.SetName("Nope");

    const PrintResult result = printer.PrintRaw("^XA^XZ");
    // The runner's failure becomes the print's outcome, and its output is still returned.
    ASSERT_FALSE(result.Outcome);
    EXPECT_EQ(result.Outcome.error().Message, "exit status 1");
    EXPECT_EQ(result.Output, "lpr: Error - The printer or class does not exist.\n");

    ASSERT_EQ(runner.Calls().size(), 1U);
    // The job file is removed on failure too.
    EXPECT_FALSE(exists(runner.Calls()[0].Args.back()));
    EXPECT_THAT(cap->Messages(),
                ElementsAre("Printer Name is: Nope", "exit status 1",
                            "lpr: Error - The printer or class does not exist.\n"));
}

// A file size limit makes the job file's write come up short and then fail: the job must be
// dropped with the error logged, no lpr run and no file left behind.
class FileLimitTest : public ::testing::Test {
protected:
    // The current limits are saved first, so TearDown restores exactly these.
    void SetUp() override {
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_), 0);
        // With SIGXFSZ ignored, a write past the limit fails with an error instead of the signal
        // ending the test process.
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = saved_;
        // Only the soft limit drops, to 10 bytes. The hard limit stays as it was, so TearDown can
        // raise the soft limit back.
        small.rlim_cur = 10;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    }
    // The limit is restored before the handler, so the default signal action never returns while
    // the 10-byte limit is in force.
    void TearDown() override {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, oldHandler_);
    }

private:
    rlimit saved_{};
    void (*oldHandler_)(int) = nullptr;
};

TEST_F(FileLimitTest, UnwritableJobFileRunsNothing) {
    test::ScopedLogCapture cap;
    test::RecordingRunner runner;
    Printer printer("Label_Writer", runner);

    // 100 bytes against a 10-byte limit: the first write stores at most 10 bytes and the next one
    // fails.
    const PrintResult result = printer.PrintRaw(std::string(100, 'x'));
    EXPECT_FALSE(result.Outcome);
    // No job name is reported when the file could not be written.
    EXPECT_EQ(result.JobName, "");

    EXPECT_THAT(runner.Calls(), IsEmpty());
    const auto messages = cap->Messages();
    ASSERT_EQ(messages.size(), 1U);
    EXPECT_THAT(messages[0], StartsWith("write /tmp/tallowbird-job-"));
    EXPECT_THAT(messages[0], HasSubstr(": file too large"));
    // The message starts with "write " (6 characters), so the path runs from index 6 up to the
    // first colon. For "write /tmp/x: file too large" this gives "/tmp/x".
    const std::string path = messages[0].substr(6, messages[0].find(':') - 6);
    EXPECT_FALSE(exists(path)) << path;
}

TEST(PrintRawOnTest, NameAndJobStayTogetherAcrossThreads) {
    test::ScopedLogCapture cap;
    test::RecordingRunner runner;
    // Yielding inside each run widens the window in which another thread could change the shared
    // name between submitting a job and running it.
    runner.OnRun([](const test::RecordedCall&) { std::this_thread::yield(); });
    SharedPrinter shared("zebra", runner);

    // 4 threads of 25 jobs each give 100 calls. Each thread prints to its own name, P0 to P3.
    constexpr int kThreads = 4;
    constexpr int kJobs = 25;
    {
        // The jthreads join when this block ends, so every call is recorded before the checks.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&shared, t] {
                for (int j = 0; j < kJobs; ++j) {
                    const std::string name = "P" + std::to_string(t);
                    shared.PrintRawOn(name, "label for " + name);
                    std::this_thread::yield();
                }
            });
        }
    }

    const auto calls = runner.Calls();
    ASSERT_EQ(calls.size(), static_cast<std::size_t>(kThreads * kJobs));
    for (const auto& call : calls) {
        // Args[1] is the name after -P. The payload must be the one submitted with that name.
        EXPECT_EQ(call.LastArgBytes, "label for " + call.Args[1]);
    }
    // Each job's log lines stay together too.
    const auto messages = cap->Messages();
    // There are two lines per job, the name and then the empty output. The pairs follow the order
    // of the calls.
    ASSERT_EQ(messages.size(), calls.size() * 2);
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(messages[2 * i], "Printer Name is: " + calls[i].Args[1]);
        EXPECT_EQ(messages[2 * i + 1], "");
    }
}

}  // namespace
}  // namespace tb::tbprint
