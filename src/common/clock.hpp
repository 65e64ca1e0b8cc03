#pragma once
// The one source of time for loops and log rotation, so tests can run them without waiting.

#include <chrono>
#include <stop_token>

namespace tb {

class Clock {
public:
    virtual ~Clock() = default;
    [[nodiscard]] virtual std::chrono::system_clock::time_point Now() const = 0;
    // Returns after `d`, or earlier once `stop` is requested.
    virtual void SleepFor(std::chrono::nanoseconds d, std::stop_token stop) const = 0;
};

class SystemClock final : public Clock {
public:
    [[nodiscard]] std::chrono::system_clock::time_point Now() const override;
    void SleepFor(std::chrono::nanoseconds d, std::stop_token stop) const override;
};

// A process-wide SystemClock.
const Clock& RealClock();

}  // namespace tb
