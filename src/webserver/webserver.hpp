#pragma once
// The web front end: the plain HTTP server on the calling thread, the HTTPS server on a thread of
// its own when configured, one route table for both, the start banner and the browser opener.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/runner.hpp"
#include "configuration/config.hpp"
#include "webserver/handlers.hpp"

namespace tb::webserver {

// Why serving ended.
struct RunEnd {
    // 0: stopped through Context::StopServing;
    // 1: neither the configured port nor a system-picked one could be bound (logged here);
    // 2: the plain listening socket failed while serving (Message says how).
    int ExitStatus = 0;
    std::string Message;
    // False when connections were still busy at the end of the grace period; they may still
    // use what Run was given, so the process must end without tearing it down.
    bool Drained = true;
};

// Resets `labelsPrinted`, registers the routes, starts HTTPS when `config.UseSSL`, binds the
// plain port (with one fallback to a system-picked port, written back with SetPort), opens the
// browser when `config.OpenBrowser`, prints the start banner with `version`, and serves on the
// calling thread until it is stopped (through Context::StopServing or `stop`) or fails. Every
// thread it started has ended when it returns, and (when Drained) every connection too.
// `commands` runs lpr, lpstat and the browser. `sendLastBeat`, when set, sends the heartbeat
// that "/shutdown" sends last (with Online "0") when a heartbeat URL is configured.
[[nodiscard]] RunEnd Run(configuration::Config& config, std::string_view version,
                         std::atomic<std::int64_t>& labelsPrinted, Runner& commands,
                         std::stop_token stop = {}, std::function<void()> sendLastBeat = {});

// How long a stopping server waits for the requests in progress.
inline constexpr std::chrono::seconds kDrainGrace{10};

}  // namespace tb::webserver
