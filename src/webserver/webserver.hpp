#pragma once
// The web front end: the plain HTTP server on the calling thread, the HTTPS server on a thread of
// its own when configured, one route table for both, the start banner and the browser opener.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "configuration/config.hpp"
#include "webserver/handlers.hpp"

namespace tb::webserver {

// Why serving ended; Run never ends otherwise.
struct RunFailure {
    // 1: neither the configured port nor a system-picked one could be bound (logged here);
    // 2: the plain listening socket failed while serving (Message says how).
    int ExitStatus = 2;
    std::string Message;
};

// Resets `labelsPrinted`, registers the routes, starts HTTPS when `config.UseSSL`, binds the
// plain port (with one fallback to a system-picked port, written back with SetPort), opens the
// browser when `config.OpenBrowser`, prints the start banner with `version`, and serves on the
// calling thread. `config` and `labelsPrinted` must outlive the process's serving threads.
[[nodiscard]] RunFailure Run(configuration::Config& config, std::string_view version,
                             std::atomic<std::int64_t>& labelsPrinted, Runner& commands);

}  // namespace tb::webserver
