/*
 * Runs real processes through RealRunner and checks what it returns. Stdout and stderr arrive as
 * one merged stream. A nonzero exit, a signal or a failed start each yield an error message.
 * Standard input is /dev/null, stray descriptors are not passed on, kept output is capped, and
 * RunWithEnv replaces the environment. A last fixture puts a scripted lpstat first on PATH, with a
 * non-C locale and SOFTWARE set, and calls the listing functions with no runner argument.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/capture_sink.hpp"
#include "support/matchers.hpp"
#include "tbprint/printer.hpp"

namespace tb::tbprint {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Runs a script through /bin/sh -c with a default-built runner.
RunResult sh(const std::string& script) { return RealRunner().Run("/bin/sh", {"-c", script}); }

TEST(RealRunnerTest, InterleavesStdoutAndStderrAndReportsTheExitStatus) {
    // Both streams land in one Output in the order they were written. The exit code 3 becomes the
    // error text.
    const RunResult r = sh("echo out; echo err >&2; echo out2; exit 3");
    EXPECT_EQ(r.Output, "out\nerr\nout2\n");
    ASSERT_FALSE(r.Outcome);
    EXPECT_EQ(r.Outcome.error().Message, "exit status 3");
}

TEST(RealRunnerTest, SuccessLooksUpThePathAndPassesArgumentsAsTheyAre) {
    // printf reuses its format for each of the four arguments. No shell is involved, so $HOME and
    // the quotes stay as written, and the empty argument still gives [].
    const RunResult r = RealRunner().Run("printf", {"[%s]", "a b", "", "$HOME", "'q'"});
    EXPECT_THAT(r.Outcome, IsOk());
    EXPECT_EQ(r.Output, "[a b][][$HOME]['q']");
}

TEST(RealRunnerTest, ReportsADeathBySignal) {
    // The shell kills itself with SIGKILL, so the result reports the signal rather than an exit
    // status.
    const RunResult r = sh("kill -KILL $$");
    ASSERT_FALSE(r.Outcome);
    EXPECT_EQ(r.Outcome.error().Message, "signal: killed");
}

TEST(RealRunnerTest, CommandsThatCannotStart) {
    struct Case {
        std::string Command;
        std::string Want;
    };
    // A name without a slash is looked up on PATH and reports not found. A path is started
    // directly and reports the system error, and a directory gives permission denied. An empty
    // command has its own message. None of these cases produce output.
    for (const Case& c :
         {Case{"tallowbird-no-such-command",
               R"(exec: "tallowbird-no-such-command": executable file not found in $PATH)"},
          Case{"/no/such/lpr", "fork/exec /no/such/lpr: no such file or directory"},
          Case{"/tmp", "fork/exec /tmp: permission denied"}, Case{"", "exec: no command"}}) {
        const RunResult r = RealRunner().Run(c.Command, {"-v"});
        ASSERT_FALSE(r.Outcome) << c.Command;
        EXPECT_EQ(r.Outcome.error().Message, c.Want);
        EXPECT_EQ(r.Output, "");
    }
}

TEST(RealRunnerTest, ChildReadsNothingAndInheritsNoOtherDescriptor) {
    // A descriptor opened without O_CLOEXEC, as a library's socket might be.
    const int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);
    // The script prints where its fd 0 points and echoes leaked only if the descriptor number
    // opened above is open in the child. It then runs cat, which ends at once only when stdin is
    // already at end of file.
    const RunResult r = sh("readlink /proc/self/fd/0; [ -e /proc/self/fd/" + std::to_string(leaky) +
                           " ] && echo leaked; cat");
    ::close(leaky);
    EXPECT_THAT(r.Outcome, IsOk());
    // Only the /dev/null line is expected: no leaked line, and cat read nothing.
    EXPECT_EQ(r.Output, "/dev/null\n");
}

TEST(RealRunnerTest, KeepsAtMostTheCapAndDrainsTheRest) {
    // Three million bytes are written, then a stderr line. The kept Output must be exactly the
    // cap, and the run must still end with success.
    const RunResult r = sh("head -c 3000000 /dev/zero; echo done >&2");
    EXPECT_THAT(r.Outcome, IsOk());
    EXPECT_EQ(r.Output.size(), RealRunner::kMaxRunOutput);
}

TEST(RealRunnerTest, RunWithEnvReplacesTheEnvironment) {
    ::setenv("TB_RUNNER_TEST_SECRET", "inherited", 1);
    // Only the given entries reach the child, so env prints just A and B and not the variable set
    // above. A value containing a space stays one entry.
    const RunResult replaced = RealRunner::RunWithEnv("env", {}, {"A=1", "B=x y"});
    EXPECT_THAT(replaced.Outcome, IsOk());
    EXPECT_EQ(replaced.Output, "A=1\nB=x y\n");

    // Run without an environment passes the current one on, which includes the variable set above.
    const RunResult inherited = RealRunner().Run("env", {});
    EXPECT_THAT(inherited.Output, HasSubstr("TB_RUNNER_TEST_SECRET=inherited\n"));
    ::unsetenv("TB_RUNNER_TEST_SECRET");
}

// Puts a fake lpstat first on PATH and sets LANG and SOFTWARE as a user's shell might.
class GetAvailablePrinterNamesTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tb-lpstat-XXXXXX";
        // The template is filled in place with the directory mkdtemp created.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Saving happens before any setenv, and PATH goes first because saved_[0] is read for the
        // new PATH below.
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
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            // Each variable is put back to its saved value, or unset when it had none.
            value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
        }
        fs::remove_all(dir_);
    }
    // Writes an executable shell script named lpstat into the directory.
    void writeLpstat(const std::string& body) {
        const fs::path path = dir_ / "lpstat";
        std::ofstream(path) << "#!/bin/sh\n" << body;
        fs::permissions(path, fs::perms::owner_all);
    }

    fs::path dir_;

private:
    void save(const char* name) {
        const char* v = std::getenv(name);
        saved_.emplace_back(name, v != nullptr ? std::optional<std::string>(v) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(GetAvailablePrinterNamesTest, RunsLpstatInTheCLocaleAndParsesEvenAFailedRun) {
    // The script echoes what it received; SOFTWARE=[] rather than [unset] means the variable
    // arrived set to empty.
    writeLpstat(
        "echo \"args=$* LANG=$LANG LC_ALL=$LC_ALL LC_MESSAGES=$LC_MESSAGES "
        "SOFTWARE=[${SOFTWARE-unset}]\"\n"
        "echo 'device for A: socket://10.0.0.9:9100'\n"
        "echo 'lpstat: partly broken' >&2\n"
        "echo 'device for B: ///dev/null'\n"
        "exit 1\n");
    test::ScopedLogCapture cap;

    // The listing is called with no runner. The exit 1 does not stop both queue lines from being
    // parsed.
    EXPECT_THAT(GetAvailablePrinterNames(), ElementsAre("A", "B"));
    EXPECT_THAT(cap->Messages(), ElementsAre("exit status 1",
                                             "args=-v LANG=C LC_ALL=C LC_MESSAGES=C SOFTWARE=[]\n"
                                             "device for A: socket://10.0.0.9:9100\n"
                                             "lpstat: partly broken\n"
                                             "device for B: ///dev/null\n"));

    std::vector<std::string> names;
    // Each element is a Printer whose Name holds the queue name.
    for (const Printer& p : GetAvailablePrinters()) {
        names.push_back(p.Name);
    }
    EXPECT_THAT(names, ElementsAre("A", "B"));
}

TEST_F(GetAvailablePrinterNamesTest, MissingLpstatIsLoggedAndGivesNoNames) {
    ::setenv("PATH", dir_.c_str(), 1);
    test::ScopedLogCapture cap;
    EXPECT_THAT(GetAvailablePrinterNames(), IsEmpty());
    // The lookup error comes first, then an empty line for the missing output.
    EXPECT_THAT(cap->Messages(),
                ElementsAre(R"(exec: "lpstat": executable file not found in $PATH)", ""));
}

}  // namespace
}  // namespace tb::tbprint
