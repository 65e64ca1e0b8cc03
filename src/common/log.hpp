#pragma once
// The process-wide logger. Every line: "YYYY/MM/DD HH:MM:SS file.cpp:LINE: message", local time.
// It writes only to the sinks it is given (the rotating log file in the server, a capturing sink
// in tests); never to standard output or standard error.

#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tb::log {

// Until SetSinks is called the logger has no sinks and drops every message.
spdlog::logger& Get();

// Replaces the sinks and gives each the line format. Call before other threads log.
void SetSinks(std::vector<spdlog::sink_ptr> sinks);

// The line format: local date and time, source file base name and line, message, and a line end
// unless the message already ends with one.
class LineFormatter final : public spdlog::formatter {
public:
    LineFormatter();
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
    [[nodiscard]] std::unique_ptr<spdlog::formatter> clone() const override;

private:
    std::unique_ptr<spdlog::formatter> pattern_;
};

// The longest message that a log line can keep: the log file drops a line longer than a whole
// file (1 MiB); the rest is room for the line's date, place and end.
inline constexpr std::size_t kMaxMessageBytes = (std::size_t{1} << 20) - 256;

}  // namespace tb::log

// fmt-style: TB_LOG("Printer Name is: {}", name). File and line come from the call site.
#define TB_LOG(...) SPDLOG_LOGGER_INFO(&::tb::log::Get(), __VA_ARGS__)

// One text as the whole message (a job's bytes, a command's output), never copied when the line
// could not keep it: a large payload would cost its size again, several times over, for nothing.
#define TB_LOG_TEXT(text)                                       \
    do {                                                        \
        const std::string_view tbLogText_ = (text);             \
        if (tbLogText_.size() <= ::tb::log::kMaxMessageBytes) { \
            TB_LOG("{}", tbLogText_);                           \
        }                                                       \
    } while (false)
