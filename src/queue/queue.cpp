/*
 * Runs one job source's polling loop on its own jthread. Start launches run, which asks the source
 * for a message, hands a non-empty one to the handler, then pauses for the interval through the
 * clock. Stop and the destructor only request a stop; destroying the jthread member joins the
 * thread.
 */
#include "queue/queue.hpp"

#include <exception>
#include <utility>

#include "common/log.hpp"

namespace tb::queue {

Processor::Processor(std::chrono::nanoseconds interval, std::unique_ptr<Jobs> jobs,
                     const Clock& clock)
    : interval_(interval), jobs_(std::move(jobs)), clock_(clock) {}

Processor::~Processor() { Stop(); }

void Processor::Start(Handler handler) {
    thread_ = std::jthread(
        [this, handler = std::move(handler)](const std::stop_token& stop) { run(stop, handler); });
}

void Processor::Stop() { thread_.request_stop(); }

void Processor::run(const std::stop_token& stop, const Handler& handler) {
    while (!stop.stop_requested()) {
        // No failure ends the loop: what escapes one poll is logged and the next poll follows.
        try {
            std::string message = jobs_->Get(stop);
            // An empty message after a stop means the wait was cut short, so the loop ends without
            // the log line or the pause.
            if (message.empty() && stop.stop_requested()) {
                break;
            }
            TB_LOG("checking queue");
            if (!message.empty()) {
                TB_LOG("Received message: {}", message);
                handler(message);
            }
        } catch (const std::exception& e) {
            TB_LOG("queue loop: {}", e.what());
        } catch (...) {
            TB_LOG("queue loop: unknown exception");
        }
        clock_.SleepFor(interval_, stop);
    }
}

}  // namespace tb::queue
