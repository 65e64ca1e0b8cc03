#pragma once
// The log file: log.log in one folder, moved aside to a time-stamped backup before it would pass
// its size limit. Old backups are removed by a background worker.

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/clock.hpp"
#include "common/thread_annotations.hpp"

namespace tb::log {

struct RotationLimits {
    std::size_t MaxBytes = 1024 * 1024;
    std::size_t MaxBackups = 1;
    std::chrono::hours MaxAge{7 * 24};
};

// "log-2021-03-04T05-06-07.089.log" for that UTC time.
[[nodiscard]] std::string BackupName(std::chrono::system_clock::time_point t);
// The time a backup name holds, or nothing when `name` is not a backup name.
[[nodiscard]] std::optional<std::chrono::system_clock::time_point> ParseBackupName(
    std::string_view name);

// spdlog's base_sink mutex serialises writes and rotation; the clean-up worker has its own
// mutex for its request flag and only ever touches backup files.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // The file is opened (appending) or created on the first write. `clock` must outlive the sink.
    RotatingFileSink(std::string folder, const Clock& clock, RotationLimits limits = {});
    ~RotatingFileSink() override;
    RotatingFileSink(const RotatingFileSink&) = delete;
    RotatingFileSink& operator=(const RotatingFileSink&) = delete;

    // Blocks until every clean-up requested so far has run (for tests).
    void WaitForCleanup();

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

private:
    bool openExistingOrNew(std::size_t writeLen);
    bool openNew();
    bool rotate();
    void requestCleanup();
    void cleanupLoop(const std::stop_token& stop);
    void cleanupOnce();

    const std::string folder_;
    const std::string path_;
    const Clock& clock_;
    const RotationLimits limits_;
    // Touched only by sink_it_ and what it calls, which spdlog's base_sink runs under its own
    // mutex.
    int fd_ = -1;
    std::size_t size_ = 0;

    Mutex cleanupMu_;
    std::condition_variable_any cleanupCv_;
    std::size_t cleanupRequested_ TB_GUARDED_BY(cleanupMu_) = 0;
    std::size_t cleanupDone_ TB_GUARDED_BY(cleanupMu_) = 0;
    std::jthread cleanupWorker_;  // last member: started after the rest is ready
};

}  // namespace tb::log
