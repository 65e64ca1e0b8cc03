#pragma once
// Remote job queues: one polling loop per configured queue, each taking one message at a time
// from its job source (a beanstalkd tube or an SQS queue) and handing it to a message handler.

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "common/clock.hpp"

namespace tb::queue {

// A source of queue messages.
class Jobs {
public:
    virtual ~Jobs() = default;

    // Takes one message and removes it from the remote queue before returning its body; the
    // empty text when there was none or the poll failed (the source logs its own failures). May
    // wait for a message; returns promptly, with the empty text, once `stop` is requested while
    // it waits. A message already taken off the queue is returned even then.
    virtual std::string Get(std::stop_token stop) = 0;
};

// Called with each message on the loop's own thread; the next poll waits until it returns.
using Handler = std::function<void(std::string_view message)>;

// One polling loop: get a message, log, hand it on, pause, again, until stopped.
// Start and Stop are called by the owner's thread only; the source and the handler are used only
// by the loop's thread once it runs.
class Processor {
public:
    Processor(std::chrono::nanoseconds interval, std::unique_ptr<Jobs> jobs,
              const Clock& clock = RealClock());
    Processor(const Processor&) = delete;
    Processor& operator=(const Processor&) = delete;
    // Stops the loop and waits for it to end.
    ~Processor();

    // Runs the loop on a new thread and returns at once. Once per Processor.
    void Start(Handler handler);
    // Asks the loop to end: a wait for a message or a pause ends at once; a message being
    // handled is finished first. Does not wait.
    void Stop();

private:
    void run(const std::stop_token& stop, const Handler& handler);

    std::chrono::nanoseconds interval_;
    std::unique_ptr<Jobs> jobs_;
    const Clock& clock_;
    std::jthread thread_;  // last: joined before the source it uses goes away
};

}  // namespace tb::queue
