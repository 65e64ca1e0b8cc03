#pragma once

#include <chrono>
#include <stop_token>

#include "common/clock.hpp"
#include "common/thread_annotations.hpp"

namespace tb::test {

// A clock that moves only when told to; SleepFor advances it at once instead of waiting.
class FakeClock final : public Clock {
public:
    explicit FakeClock(std::chrono::system_clock::time_point start) : now_(start) {}
    [[nodiscard]] std::chrono::system_clock::time_point Now() const override TB_EXCLUDES(mu_) {
        MutexLock lock(mu_);
        return now_;
    }
    void SleepFor(std::chrono::nanoseconds d, std::stop_token /*stop*/) const override {
        Advance(std::chrono::duration_cast<std::chrono::system_clock::duration>(d));
    }
    void Advance(std::chrono::system_clock::duration d) const TB_EXCLUDES(mu_) {
        MutexLock lock(mu_);
        now_ += d;
    }

private:
    mutable Mutex mu_;
    mutable std::chrono::system_clock::time_point now_ TB_GUARDED_BY(mu_);
};

}  // namespace tb::test
