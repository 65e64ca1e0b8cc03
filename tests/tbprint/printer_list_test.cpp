// The printer listing through the real process runner, with a fake lpstat first on PATH.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/capture_sink.hpp"
#include "support/recording_runner.hpp"
#include "tbprint/printer.hpp"

namespace tb::tbprint {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The recording runner is handed to the listing directly, so the test can see the command,
// arguments and environment it was asked to run with, without starting a process.
TEST(GetAvailablePrintersTest, AsksTheInjectedRunnerForLpstatInTheCLocale) {
    test::ScopedLogCapture cap;
    // The runner answers its one call with this lpstat line as output and a default-built second
    // member, which the listing treats as a successful run.
    test::RecordingRunner runner({"device for A: socket://10.0.0.9:9100\n", {}});
    ::setenv("TB_LIST_TEST_KEPT", "yes", 1);

    // TB_LIST_TEST_KEPT, set just above, must reach the runner's environment, which shows that
    // environment starts from the current process's own. It is unset before the first ASSERT so
    // that an early return cannot leave it set.
    std::vector<std::string> names;
    for (const PrinterQueue& p : GetAvailablePrinters(runner)) {
        names.push_back(p.Name);
    }
    ::unsetenv("TB_LIST_TEST_KEPT");

    EXPECT_THAT(names, ElementsAre("A"));
    const auto calls = runner.Calls();
    ASSERT_EQ(calls.size(), 1U);
    EXPECT_EQ(calls[0].Command, "lpstat");
    EXPECT_THAT(calls[0].Args, ElementsAre("-v"));
    // Env must hold a value, not be left empty, before it is dereferenced below.
    ASSERT_TRUE(calls[0].Env.has_value());
    const Environment& env = *calls[0].Env;
    EXPECT_THAT(env, ::testing::Contains("TB_LIST_TEST_KEPT=yes"));
    // The overrides come after the inherited entries: SOFTWARE is kept but set to empty, and the
    // three locale variables are set to C.
    EXPECT_THAT(std::vector<std::string>(env.end() - 4, env.end()),
                ElementsAre("SOFTWARE=", "LANG=C", "LC_ALL=C", "LC_MESSAGES=C"));
}

// Puts a fake lpstat first on PATH and sets LANG and SOFTWARE as a user's shell might.
class GetAvailablePrinterNamesTest : public ::testing::Test {
protected:
    // mkdtemp fills in the XXXXXX in place, so tmpl holds the created directory's path afterwards.
    void SetUp() override {
        char tmpl[] = "/tmp/tb-lpstat-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Values are saved before any setenv so that TearDown can restore them. saved_[0] is PATH
        // because it is saved first, and the PATH line below depends on that; /usr/bin:/bin is
        // used only when PATH was unset.
        save("PATH");
        save("LANG");
        save("SOFTWARE");
        save("LC_ALL");
        save("LC_MESSAGES");
        ::setenv("PATH", (dir_.string() + ":" + saved_[0].second.value_or("/usr/bin:/bin")).c_str(),
                 1);
        ::setenv("LANG", "de_DE.UTF-8", 1);
        ::setenv("SOFTWARE", "Tallowbird", 1);
        ::setenv("LC_ALL", "de_DE.UTF-8", 1);
        ::setenv("LC_MESSAGES", "de_DE.UTF-8", 1);
    }
    // Restores each saved value, or unsets a variable that was absent at SetUp, then deletes the
    // directory together with any scripts written into it.
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
        }
        fs::remove_all(dir_);
    }
    void writeLpstat(const std::string& body) { writeTool("lpstat", body); }
    // Each tool is a shell script. owner_all gives the owner read, write and execute, so a lookup
    // through PATH can run it.
    void writeTool(const std::string& name, const std::string& body) {
        const fs::path path = dir_ / name;
        std::ofstream(path) << "#!/bin/sh\n" << body;
        fs::permissions(path, fs::perms::owner_all);
    }

    // Temporary directory placed first on PATH. A script may also leave files here for the test to
    // read.
    fs::path dir_;

private:
    void save(const char* name) {
        const char* v = std::getenv(name);
        // nullopt records a variable that was unset, which differs from one set to the empty
        // string.
        saved_.emplace_back(name, v != nullptr ? std::optional<std::string>(v) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(GetAvailablePrinterNamesTest, RunsLpstatInTheCLocaleAndParsesEvenAFailedRun) {
    // The script reports the arguments and environment it received, prints two queue lines with an
    // error line on stderr between them, and then fails. ${SOFTWARE-unset} prints unset only when
    // the variable is absent, so SOFTWARE=[] means it arrived set but empty.
    writeLpstat(
        "echo \"args=$* LANG=$LANG LC_ALL=$LC_ALL LC_MESSAGES=$LC_MESSAGES "
        "SOFTWARE=[${SOFTWARE-unset}]\"\n"
        "echo 'device for A: socket://10.0.0.9:9100'\n"
        "echo 'lpstat: partly broken' >&2\n"
        "echo 'device for B: ///dev/null'\n"
        "exit 1\n");
    test::ScopedLogCapture cap;

    // A failing exit status does not discard the listing: both queues are still parsed from the
    // output.
    EXPECT_THAT(GetAvailablePrinterNames(DefaultRunner()), ElementsAre("A", "B"));
    // The exit error is logged first. The whole output follows as one message, with the stderr
    // line kept where it was written.
    EXPECT_THAT(cap->Messages(), ElementsAre("exit status 1",
                                             "args=-v LANG=C LC_ALL=C LC_MESSAGES=C SOFTWARE=[]\n"
                                             "device for A: socket://10.0.0.9:9100\n"
                                             "lpstat: partly broken\n"
                                             "device for B: ///dev/null\n"));

    // The queue listing parses the same run, so it yields the same names in the same order.
    std::vector<std::string> names;
    for (const PrinterQueue& p : GetAvailablePrinters(DefaultRunner())) {
        names.push_back(p.Name);
    }
    EXPECT_THAT(names, ElementsAre("A", "B"));
}

// PATH is narrowed to the directory before any lpstat is written, so the lookup finds nothing.
TEST_F(GetAvailablePrinterNamesTest, MissingLpstatIsLoggedAndGivesNoNames) {
    ::setenv("PATH", dir_.c_str(), 1);
    test::ScopedLogCapture cap;
    EXPECT_THAT(GetAvailablePrinterNames(DefaultRunner()), IsEmpty());
    // The lookup error is logged, then an empty line for the output that never came.
    EXPECT_THAT(cap->Messages(),
                ElementsAre(R"(exec: "lpstat": executable file not found in $PATH)", ""));
}

// A stuck print system: each tool says something, then hangs with a child of its own.
TEST_F(GetAvailablePrinterNamesTest, HangingToolsAreEndedAtTheTimeLimit) {
    // The lpstat script puts a sleep in the background and waits for it, so ending only the shell
    // would leave the sleep running. The expected message says the whole process group is killed.
    writeLpstat("echo 'device for A: ///dev/null'\nsleep 30 & wait\n");
    // lpr saves its fifth argument, which is the job file path after -P, the name, -o and raw. The
    // test can then check afterwards that the file was removed.
    writeTool("lpr", "echo \"$5\" > " + (dir_ / "job").string() + "\necho stuck\nsleep 30\n");
    // Both calls share this runner. Its limit of 300 ms is far below the scripts' 30 s sleeps.
    RealRunner limited(std::chrono::milliseconds(300));
    test::ScopedLogCapture cap;

    // Output written before the kill is kept, so the one queue line still parses.
    EXPECT_THAT(GetAvailablePrinterNames(limited), ElementsAre("A"));
    const PrintResult printed = Printer("Label_Writer", limited).PrintRaw("^XA^XZ");

    ASSERT_FALSE(printed.Outcome);
    EXPECT_EQ(printed.Output, "stuck\n");
    std::string jobPath;
    std::getline(std::ifstream(dir_ / "job"), jobPath);
    ASSERT_FALSE(jobPath.empty());
    // The job file is removed even when lpr is killed at the limit.
    EXPECT_FALSE(fs::exists(jobPath));
    // For each tool the timeout is logged before its output. The print also logs the printer name
    // before lpr runs.
    EXPECT_THAT(cap->Messages(),
                ElementsAre("lpstat: no end after 300 ms, process group killed",
                            "device for A: ///dev/null\n", "Printer Name is: Label_Writer",
                            "lpr: no end after 300 ms, process group killed", "stuck\n"));
}

}  // namespace
}  // namespace tb::tbprint
