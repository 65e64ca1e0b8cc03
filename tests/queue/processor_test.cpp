/*
 * Tests Processor, the loop that polls a Jobs source, logs each poll, hands non-empty messages to
 * a handler and pauses between polls on a clock. ScriptedJobs returns one scripted message per
 * Get, then blocks until the stop token fires. It counts its Gets, so a test can wait until the
 * loop has used up the script before stopping it. Recorder keeps the handled messages under a
 * mutex, because the handler runs on the loop's thread while the test reads them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/thread_annotations.hpp"
#include "queue/queue.hpp"
#include "support/capture_sink.hpp"
#include "support/fake_clock.hpp"

namespace tb::queue {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Hands out its script one message per Get; afterwards each Get waits, as an idle server does,
// until the loop is stopped, then returns `afterStop`.
class ScriptedJobs final : public Jobs {
public:
    explicit ScriptedJobs(std::vector<std::string> script, std::string afterStop = {})
        : script_(script.begin(), script.end()), afterStop_(std::move(afterStop)) {}

    // Every call counts and notifies before anything else, so WaitUntilIdle also wakes for the Get
    // that then blocks.
    std::string Get(std::stop_token stop) override {
        MutexLock lock(mu_);
        ++gets_;
        changed_.notify_all();
        if (!script_.empty()) {
            std::string m = std::move(script_.front());
            script_.pop_front();
            return m;
        }
        // The predicate never holds, so only a stop request ends this wait; the call then returns
        // afterStop_.
        changed_.wait(mu_, stop, [] { return false; });
        return afterStop_;
    }

    // Waits until the script is used up and the loop waits in Get.
    void WaitUntilIdle(std::size_t scriptLength) {
        MutexLock lock(mu_);
        // gets_ must exceed scriptLength. A script of 3 needs a 4th Get, which is the one now
        // blocked waiting for the stop.
        while (gets_ <= scriptLength) {
            changed_.wait(mu_);
        }
    }

private:
    Mutex mu_;
    std::condition_variable_any changed_;
    std::deque<std::string> script_ TB_GUARDED_BY(mu_);
    // Read and written only under mu_, from both the loop's thread and the test thread.
    std::size_t gets_ TB_GUARDED_BY(mu_) = 0;
    std::string afterStop_;
};

class Recorder {
public:
    void operator()(std::string_view m) {
        MutexLock lock(mu_);
        seen_.emplace_back(m);
    }
    std::vector<std::string> Seen() {
        MutexLock lock(mu_);
        return seen_;
    }

private:
    Mutex mu_;
    std::vector<std::string> seen_ TB_GUARDED_BY(mu_);
};

// A fixed start for the fake clock, so elapsed time can be compared exactly.
const auto kStart = std::chrono::system_clock::time_point(1000s);

TEST(ProcessorTest, LogsEveryPollHandsOnMessagesAndPausesAfterEach) {
    test::ScopedLogCapture log;
    test::FakeClock clock(kStart);
    Recorder seen;
    auto jobs = std::make_unique<ScriptedJobs>(std::vector<std::string>{"a", "", "b c"});
    ScriptedJobs& script = *jobs;
    {
        // Processor takes ownership of jobs, so the reference to it is taken beforehand; that
        // reference stays valid while p lives.
        Processor p(1s, std::move(jobs), clock);
        p.Start([&](std::string_view m) { seen(m); });
        script.WaitUntilIdle(3);
        p.Stop();
    }
    EXPECT_THAT(seen.Seen(), ElementsAre("a", "b c"));
    EXPECT_THAT(log->Messages(),
                ElementsAre("checking queue", "Received message: a", "checking queue",
                            "checking queue", "Received message: b c"));
    // Three Gets returned before the fourth blocked, and a 1s pause followed each one, including
    // the empty reply. That makes 3s on the fake clock.
    EXPECT_EQ(clock.Now() - kStart, 3s);
}

TEST(ProcessorTest, StopEndsAWaitOnTheServerAndAPause) {
    test::ScopedLogCapture log;
    // A real clock and an hour's pause: only the stop can end either wait.
    auto jobs = std::make_unique<ScriptedJobs>(std::vector<std::string>{"x"});
    ScriptedJobs& script = *jobs;
    Recorder seen;
    // No clock is passed here, so the hour's pause runs in real time.
    auto p = std::make_unique<Processor>(1h, std::move(jobs));
    p->Start([&](std::string_view m) { seen(m); });
    while (seen.Seen().empty()) {
        std::this_thread::yield();
    }
    // The yield loop only ensures "x" was handled, which leaves the loop in or entering the hour's
    // pause. Destroying the Processor must still end that pause promptly.
    p.reset();  // in the pause after "x"
    EXPECT_THAT(seen.Seen(), ElementsAre("x"));

    auto idle = std::make_unique<ScriptedJobs>(std::vector<std::string>{});
    ScriptedJobs& waiting = *idle;
    p = std::make_unique<Processor>(1h, std::move(idle));
    p->Start([&](std::string_view m) { seen(m); });
    // With an empty script, the first Get blocks at once, so this returns as soon as the loop is
    // inside Get.
    waiting.WaitUntilIdle(0);
    p.reset();  // inside Get
    EXPECT_THAT(seen.Seen(), ElementsAre("x"));
    (void)script;
}

// After the stop, the blocked Get returns afterStop_. The loop still logs that message and hands
// it on, since the source may already have removed it from the server.
TEST(ProcessorTest, AMessageTakenAsTheStopCameIsStillHandled) {
    test::ScopedLogCapture log;
    test::FakeClock clock(kStart);
    auto jobs = std::make_unique<ScriptedJobs>(std::vector<std::string>{}, "already deleted");
    ScriptedJobs& script = *jobs;
    Recorder seen;
    {
        Processor p(1s, std::move(jobs), clock);
        p.Start([&](std::string_view m) { seen(m); });
        script.WaitUntilIdle(0);
        p.Stop();
    }
    EXPECT_THAT(seen.Seen(), ElementsAre("already deleted"));
    EXPECT_THAT(log->Messages(),
                ElementsAre("checking queue", "Received message: already deleted"));
}

// An exception from the handler is logged with a "queue loop: " prefix, and the loop goes on to
// its next poll.
TEST(ProcessorTest, AFailingHandlerDoesNotEndTheLoop) {
    test::ScopedLogCapture log;
    test::FakeClock clock(kStart);
    auto jobs = std::make_unique<ScriptedJobs>(std::vector<std::string>{"boom", "next"});
    ScriptedJobs& script = *jobs;
    Recorder seen;
    {
        Processor p(1s, std::move(jobs), clock);
        p.Start([&](std::string_view m) {
            seen(m);
            if (m == "boom") {
                throw std::runtime_error("printer on fire");
            }
        });
        script.WaitUntilIdle(2);
        p.Stop();
    }
    EXPECT_THAT(seen.Seen(), ElementsAre("boom", "next"));
    EXPECT_THAT(log->Messages(), ElementsAre("checking queue", "Received message: boom",
                                             "queue loop: printer on fire", "checking queue",
                                             "Received message: next"));
}

}  // namespace
}  // namespace tb::queue
