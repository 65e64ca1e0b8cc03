/*
 * Starts real child processes through RealRunner, mostly with /bin/sh -c. Checks cover merged
 * stdout and stderr, the text of exit, signal and start-up errors, PATH lookup, and isolation of
 * stdin and other descriptors. They also cover the output cap, the time limit that kills the
 * process group, and replacing the environment. MergeEnvironment is tested separately, as a table
 * of base and extra lists with the expected merged list.
 */
#include "common/runner.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/capture_sink.hpp"
#include "support/matchers.hpp"

namespace tb {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Runs a script through /bin/sh -c so tests can use redirection, background jobs and exit codes.
RunResult sh(const std::string& script) { return RealRunner().Run("/bin/sh", {"-c", script}); }

TEST(RealRunnerTest, InterleavesStdoutAndStderrAndReportsTheExitStatus) {
    const RunResult r = sh("echo out; echo err >&2; echo out2; exit 3");
    // Both streams land in one Output string in the order they were written.
    EXPECT_EQ(r.Output, "out\nerr\nout2\n");
    ASSERT_FALSE(r.Outcome);
    EXPECT_EQ(r.Outcome.error().Message, "exit status 3");
}

TEST(RealRunnerTest, SuccessLooksUpThePathAndPassesArgumentsAsTheyAre) {
    // printf is found on PATH. An argument with a space, an empty argument, $HOME and quotes all
    // arrive untouched, so no shell reinterprets them.
    const RunResult r = RealRunner().Run("printf", {"[%s]", "a b", "", "$HOME", "'q'"});
    EXPECT_THAT(r.Outcome, IsOk());
    EXPECT_EQ(r.Output, "[a b][][$HOME]['q']");
}

TEST(RealRunnerTest, ReportsADeathBySignal) {
    // $$ is the shell's own pid, so the shell sends SIGKILL to itself, and the runner names the
    // signal.
    const RunResult r = sh("kill -KILL $$");
    ASSERT_FALSE(r.Outcome);
    EXPECT_EQ(r.Outcome.error().Message, "signal: killed");
}

TEST(RealRunnerTest, CommandsThatCannotStart) {
    struct Case {
        std::string Command;
        std::string Want;
    };
    // The four cases are a bare name not on PATH, an absolute path that does not exist, a
    // directory, and an empty command. None of them produces output.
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
    // readlink shows what stdin is. The test prints leaked if the descriptor was inherited. cat
    // ends at once only if stdin is at end of file. So the output must be just the /dev/null line.
    const RunResult r = sh("readlink /proc/self/fd/0; [ -e /proc/self/fd/" + std::to_string(leaky) +
                           " ] && echo leaked; cat");
    ::close(leaky);
    EXPECT_THAT(r.Outcome, IsOk());
    EXPECT_EQ(r.Output, "/dev/null\n");
}

TEST(RealRunnerTest, KeepsAtMostTheCapAndDrainsTheRest) {
    // The script writes more than the cap, yet the run succeeds. If the excess were not read and
    // dropped, head would block on a full pipe and never finish.
    const RunResult r = sh("head -c 3000000 /dev/zero; echo done >&2");
    EXPECT_THAT(r.Outcome, IsOk());
    EXPECT_EQ(r.Output.size(), RealRunner::kMaxRunOutput);
}

// Whether the process is gone (a zombie that init has not reaped yet counts as gone).
bool processGone(const std::string& pid) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return true;
    }
    // The state letter follows the last ')' and one space. Searching from the last ')' copes with
    // command names that contain one, and a missing stat file means the process is gone.
    const auto close = line.rfind(')');
    return close != std::string::npos && line.compare(close + 2, 1, "Z") == 0;
}

TEST(RealRunnerTest, TheTimeLimitEndsTheWholeProcessGroup) {
    struct Case {
        std::string Name;
        std::string Script;
    };
    // A child that hangs itself, and one that exits but leaves a grandchild holding the output.
    for (const Case& c : {Case{"hangs", "sleep 30 & echo $!; wait"},
                          Case{"leaves a child", "sleep 30 & echo $!; exit 0"}}) {
        // Measured from here, the 200 ms limit must end the run long before the 30 s sleep. That
        // holds even when the shell has exited and only the grandchild holds the pipe open.
        const auto start = std::chrono::steady_clock::now();
        const RunResult r =
            RealRunner(std::chrono::milliseconds(200)).Run("/bin/sh", {"-c", c.Script});
        ASSERT_FALSE(r.Outcome) << c.Name;
        EXPECT_EQ(r.Outcome.error().Message, "/bin/sh: no end after 200 ms, process group killed");
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << c.Name;
        ASSERT_FALSE(r.Output.empty()) << c.Name;
        // The first output line is the pid of the background sleep ($!). The loop below polls for
        // up to about one second, 100 rounds of 10 ms, until that process is gone.
        const std::string grandchild = r.Output.substr(0, r.Output.find('\n'));
        for (int i = 0; i < 100 && !processGone(grandchild); ++i) {
            ::usleep(10000);
        }
        EXPECT_TRUE(processGone(grandchild)) << c.Name;
    }
}

TEST(RealRunnerTest, ACommandWithinItsTimeLimitEndsAsUsual) {
    // A generous limit must leave an ordinary result alone: the output and the exit status are
    // reported as usual.
    const RunResult r =
        RealRunner(std::chrono::seconds(10)).Run("/bin/sh", {"-c", "echo hi; exit 4"});
    EXPECT_EQ(r.Output, "hi\n");
    ASSERT_FALSE(r.Outcome);
    EXPECT_EQ(r.Outcome.error().Message, "exit status 4");
}

TEST(RealRunnerTest, AnEnvironmentReplacesTheInheritedOne) {
    ::setenv("TB_RUNNER_TEST_SECRET", "inherited", 1);
    // With an explicit Environment, the child sees only these two entries, so the variable set
    // just above is absent. env prints them in the given order.
    const RunResult replaced = RealRunner().Run("env", {}, Environment{"A=1", "B=x y"});
    EXPECT_THAT(replaced.Outcome, IsOk());
    EXPECT_EQ(replaced.Output, "A=1\nB=x y\n");

    // Without an Environment argument, the child inherits this process's variables, the one set
    // above included.
    const RunResult inherited = RealRunner().Run("env", {});
    EXPECT_THAT(inherited.Output, HasSubstr("TB_RUNNER_TEST_SECRET=inherited\n"));
    ::unsetenv("TB_RUNNER_TEST_SECRET");
}

using V = Environment;

struct MergeEnvCase {
    std::string Name;
    Environment Base;
    Environment Extra;
    Environment Want;
};
void PrintTo(const MergeEnvCase& c, std::ostream* os) { *os << c.Name; }

class MergeEnvTest : public ::testing::TestWithParam<MergeEnvCase> {};

TEST_P(MergeEnvTest, LaterEntryWins) {
    EXPECT_EQ(MergeEnvironment(GetParam().Base, GetParam().Extra), GetParam().Want);
}

// An entry is matched by the text before its first '='. For each name, the last entry wins and
// takes the position of that last occurrence in base followed by extra. An entry without '='
// counts as a whole name, and an empty value is still an entry.
INSTANTIATE_TEST_SUITE_P(
    Cases, MergeEnvTest,
    ::testing::Values(MergeEnvCase{"Appends", V{"PATH=/bin"}, V{"SOFTWARE=", "LANG=C"},
                                   V{"PATH=/bin", "SOFTWARE=", "LANG=C"}},
                      MergeEnvCase{"Overrides", V{"LANG=de_DE.UTF-8", "PATH=/bin", "SOFTWARE=x"},
                                   V{"SOFTWARE=", "LANG=C"}, V{"PATH=/bin", "SOFTWARE=", "LANG=C"}},
                      MergeEnvCase{"DuplicatesInBase", V{"A=1", "B=2", "A=3"}, V{},
                                   V{"B=2", "A=3"}},
                      MergeEnvCase{"NamePrefixIsNotTheName", V{"LANGUAGE=de", "LANG_X=1"},
                                   V{"LANG=C"}, V{"LANGUAGE=de", "LANG_X=1", "LANG=C"}},
                      MergeEnvCase{"ValueHoldsEquals", V{"A=b=c"}, V{"A=d"}, V{"A=d"}},
                      MergeEnvCase{"EntryWithoutEquals", V{"ODD", "ODD"}, V{}, V{"ODD"}}),
    [](const ::testing::TestParamInfo<MergeEnvCase>& p) { return p.param.Name; });

}  // namespace
}  // namespace tb
