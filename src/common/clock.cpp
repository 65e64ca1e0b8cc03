/*
 * The production Clock: Now reads the system clock, and SleepFor waits on a private condition
 * variable.
 */
#include "common/clock.hpp"

#include <condition_variable>
#include <mutex>

namespace tb {

std::chrono::system_clock::time_point SystemClock::Now() const {
    return std::chrono::system_clock::now();
}

void SystemClock::SleepFor(std::chrono::nanoseconds d, std::stop_token stop) const {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate never holds, so only the timeout or a stop request ends the wait.
    cv.wait_for(lock, stop, d, [] { return false; });
}

const Clock& RealClock() {
    static const SystemClock clock;
    return clock;
}

}  // namespace tb
