#pragma once

#include <chrono>
#include <mutex>

#include "common/clock.hpp"

namespace tb::test {

// A clock that moves only when told to; SleepFor advances it at once instead of waiting.
class FakeClock final : public Clock {
public:
    explicit FakeClock(std::chrono::system_clock::time_point start) : now_(start) {}
    [[nodiscard]] std::chrono::system_clock::time_point Now() const override {
        std::lock_guard lock(mu_);
        return now_;
    }
    void SleepFor(std::chrono::nanoseconds d, std::stop_token /*stop*/) const override {
        Advance(std::chrono::duration_cast<std::chrono::system_clock::duration>(d));
    }
    void Advance(std::chrono::system_clock::duration d) const {
        std::lock_guard lock(mu_);
        now_ += d;
    }

private:
    mutable std::mutex mu_;
    mutable std::chrono::system_clock::time_point now_;  // guarded by mu_
};

}  // namespace tb::test
