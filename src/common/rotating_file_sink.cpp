/*
 * Writes formatted log messages to log.log in one folder and, before a write would push the file
 * past MaxBytes, renames it to a UTC time-stamped backup and starts a fresh file. BackupName and
 * ParseBackupName convert between a time and a backup file name in both directions, so the
 * clean-up pass can recover each backup's time from its name alone. Opening, writing and rotation
 * run on the logging thread under base_sink's mutex. Each time a file is opened, requestCleanup
 * bumps a counter that wakes a jthread; that thread lists the folder and removes backups beyond
 * MaxBackups or older than MaxAge.
 */
#include "common/rotating_file_sink.hpp"

#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <utility>
#include <vector>

#include "common/posix_file.hpp"

namespace tb::log {

namespace {

// A backup name is kPrefix, a 23-character stamp and kSuffix, and ParseBackupName checks for
// exactly that total length.
constexpr std::string_view kPrefix = "log-";
constexpr std::string_view kSuffix = ".log";
constexpr mode_t kNewFileMode = 0644;

}  // namespace

std::string BackupName(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    // gmtime_r works in whole seconds, so the milliseconds are split off first. floor, rather than
    // truncation, keeps the remainder in 0..999 even for times before the epoch. For example,
    // 1.089 s past a second gives secs at that second and a remainder of 89, which is printed as
    // 089.
    const auto ms = duration_cast<milliseconds>(t.time_since_epoch());
    const auto secs = floor<seconds>(ms);
    const std::time_t tt = secs.count();
    std::tm tm{};
    // gmtime_r fills tm as UTC, so names do not depend on the local time zone; the format puts '-'
    // between the hour, minute and second fields.
    gmtime_r(&tt, &tm);
    return fmt::format("{}{:%Y-%m-%dT%H-%M-%S}.{:03d}{}", kPrefix, tm, (ms - secs).count(),
                       kSuffix);
}

std::optional<std::chrono::system_clock::time_point> ParseBackupName(std::string_view name) {
    // The length test alone rejects log.log itself and any name with extra text around the stamp.
    constexpr std::size_t kStampLen = 23;  // 2021-03-04T05-06-07.089
    if (name.size() != kPrefix.size() + kStampLen + kSuffix.size() || !name.starts_with(kPrefix) ||
        !name.ends_with(kSuffix)) {
        return std::nullopt;
    }
    const std::string stamp(name.substr(kPrefix.size(), kStampLen));
    std::tm tm{};
    int ms = 0;
    int consumed = 0;
    // %n stores how many characters were consumed. Requiring seven conversions and all 23
    // characters consumed rejects a stamp that stops matching the pattern part-way.
    if (std::sscanf(stamp.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d%n", &tm.tm_year, &tm.tm_mon,
                    &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms, &consumed) != 7 ||
        consumed != static_cast<int>(kStampLen)) {
        return std::nullopt;
    }
    // struct tm counts years from 1900 and months from 0: 2021-03 becomes tm_year 121 and tm_mon
    // 2.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // timegm reads tm as UTC, matching the gmtime_r used by BackupName.
    const std::time_t secs = timegm(&tm);
    return std::chrono::system_clock::from_time_t(secs) + std::chrono::milliseconds(ms);
}

// No file is opened here. cleanupWorker_ is declared last, so its thread starts only after the
// mutex, condition variable and counters exist.
RotatingFileSink::RotatingFileSink(std::string folder, const Clock& clock, RotationLimits limits)
    : folder_(std::move(folder)),
      path_(folder_ + "/log.log"),
      clock_(clock),
      limits_(limits),
      cleanupWorker_([this](const std::stop_token& stop) { cleanupLoop(stop); }) {}

// The worker is stopped and joined before anything is closed or destroyed, because cleanupLoop
// uses cleanupMu_, cleanupCv_, folder_ and clock_. request_stop wakes its stop_token wait.
RotatingFileSink::~RotatingFileSink() {
    cleanupWorker_.request_stop();
    cleanupWorker_.join();
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    const std::size_t len = buf.size();
    // Because of this check, a message that gets past it always fits an empty file, so one
    // rotation is always enough to make room for it.
    if (len > limits_.MaxBytes) {
        return;  // one message larger than a whole file is dropped
    }
    if (fd_ < 0) {
        if (!openExistingOrNew(len)) {
            return;
        }
    } else if (size_ + len > limits_.MaxBytes && !rotate()) {
        return;
    }
    // size_ grows only when WriteAll reports success.
    if (WriteAll(fd_, std::string_view(buf.data(), len))) {
        size_ += len;
    }
}

// Reopens an existing log.log, for example after a restart, and takes its size from stat as size_,
// so the limit counts bytes written earlier. A failed stat is treated as no file. An existing file
// that cannot take this write is rotated at once.
bool RotatingFileSink::openExistingOrNew(std::size_t writeLen) {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {
        return openNew();
    }
    if (static_cast<std::size_t>(st.st_size) + writeLen > limits_.MaxBytes) {
        return rotate();
    }
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) {
        // A file that exists but cannot be opened for appending is moved aside, and a new one is
        // created.
        return openNew();
    }
    fd_ = fd;
    size_ = static_cast<std::size_t>(st.st_size);
    // Clean-up is requested on every open, not only on rotation, because backups can age past
    // MaxAge without any rotation.
    requestCleanup();
    return true;
}

bool RotatingFileSink::openNew() {
    mode_t mode = kNewFileMode;
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0) {
        // The new file gets the old file's permission bits, with the type bits masked off;
        // kNewFileMode is used only when there is no file yet.
        mode = st.st_mode & 07777;
        // The stamp comes from the injected clock_, the same clock that cleanupOnce uses for ages.
        const std::string backup = folder_ + "/" + BackupName(clock_.Now());
        // If the rename fails, nothing is opened and fd_ stays -1, so the next message tries to
        // open the file again.
        if (::rename(path_.c_str(), backup.c_str()) != 0) {
            return false;
        }
    }
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        return false;
    }
    ::fchmod(fd, mode);  // the umask must not narrow what the old file allowed
    fd_ = fd;
    size_ = 0;
    requestCleanup();
    return true;
}

// Closing first and resetting fd_ means that if openNew fails, the sink is left with no file, and
// sink_it_ handles that state by opening again on the next message.
bool RotatingFileSink::rotate() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    return openNew();
}

void RotatingFileSink::requestCleanup() {
    {
        MutexLock lock(cleanupMu_);
        // This is a counter, not a flag. Several requests made while a pass runs collapse into one
        // further pass, and WaitForCleanup can tell which requests a finished pass covered.
        ++cleanupRequested_;
    }
    cleanupCv_.notify_all();
}

void RotatingFileSink::WaitForCleanup() {
    MutexLock lock(cleanupMu_);
    // The request count is taken at entry. A pass only sets cleanupDone_ to a count it read before
    // starting, so reaching this target means a pass began after every request made so far.
    const std::size_t target = cleanupRequested_;
    cleanupCv_.wait(cleanupMu_, [&]() TB_REQUIRES(cleanupMu_) { return cleanupDone_ >= target; });
}

void RotatingFileSink::cleanupLoop(const std::stop_token& stop) {
    while (true) {
        std::size_t target = 0;
        {
            MutexLock lock(cleanupMu_);
            // The stop_token wait returns false only when stop was requested and no request is
            // pending, which ends the thread. A pending request still gets one last pass.
            if (!cleanupCv_.wait(cleanupMu_, stop, [&]() TB_REQUIRES(cleanupMu_) {
                    return cleanupRequested_ > cleanupDone_;
                })) {
                return;
            }
            // The target is read before the pass, so requests arriving during cleanupOnce stay
            // above cleanupDone_ and cause another pass.
            target = cleanupRequested_;
        }
        // The pass runs without the lock, so requestCleanup on the logging thread never waits for
        // a directory scan.
        cleanupOnce();
        {
            MutexLock lock(cleanupMu_);
            cleanupDone_ = target;
        }
        cleanupCv_.notify_all();
    }
}

void RotatingFileSink::cleanupOnce() {
    namespace fs = std::filesystem;
    std::vector<std::pair<std::chrono::system_clock::time_point, fs::path>> backups;
    std::error_code ec;
    // The error_code form of the iterator keeps errors from throwing. An unreadable folder ends
    // the loop, so no backups are collected and none are removed.
    for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
        // Only names that ParseBackupName accepts are counted; log.log and unrelated files are
        // left alone.
        if (auto t = ParseBackupName(it->path().filename().string())) {
            backups.emplace_back(*t, it->path());
        }
    }
    std::sort(backups.begin(), backups.end(), [](const auto& a, const auto& b) {
        return a.first > b.first;  // newest first
    });
    const auto oldest = clock_.Now() - limits_.MaxAge;
    for (std::size_t i = 0; i < backups.size(); ++i) {
        // With the list sorted newest first, i is the number of newer backups. With MaxBackups 1,
        // only the newest is kept, and only if it is not older than MaxAge. Removal errors go into
        // ec and are ignored.
        if (i >= limits_.MaxBackups || backups[i].first < oldest) {
            fs::remove(backups[i].second, ec);
        }
    }
}

}  // namespace tb::log
