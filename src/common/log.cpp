/*
 * One spdlog logger, made on first use and kept for the process. SetSinks later hands it sinks and
 * a LineFormatter, which runs a fixed pattern without a line end and adds one itself.
 */
#include "common/log.hpp"

#include <spdlog/pattern_formatter.h>

#include <utility>

namespace tb::log {

namespace {

std::shared_ptr<spdlog::logger> makeLogger() {
    auto logger = std::make_shared<spdlog::logger>("tallowbird");
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::info);
    // spdlog's default handler prints to stderr; a failed log write has nowhere else to go.
    logger->set_error_handler([](const std::string&) {});
    return logger;
}

}  // namespace

spdlog::logger& Get() {
    static const std::shared_ptr<spdlog::logger> logger = makeLogger();
    return *logger;
}

void SetSinks(std::vector<spdlog::sink_ptr> sinks) {
    auto& logger = Get();
    logger.sinks() = std::move(sinks);
    // Set after the sinks, since spdlog gives each current sink its own copy of the formatter.
    logger.set_formatter(std::make_unique<LineFormatter>());
}

LineFormatter::LineFormatter()
    : pattern_(std::make_unique<spdlog::pattern_formatter>(
          "%Y/%m/%d %H:%M:%S %s:%#: %v", spdlog::pattern_time_type::local, std::string())) {}

void LineFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
    pattern_->format(msg, dest);
    // "done" gains a "\n", "done\n" keeps its own, and an empty message becomes a bare line end.
    if (msg.payload.size() == 0 || msg.payload.data()[msg.payload.size() - 1] != '\n') {
        dest.push_back('\n');
    }
}

std::unique_ptr<spdlog::formatter> LineFormatter::clone() const {
    return std::make_unique<LineFormatter>();
}

}  // namespace tb::log
