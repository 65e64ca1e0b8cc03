#pragma once
// The heartbeat: reports this server's state to a central URL at a fixed interval and prints the
// labels that come back in the reply, so a remote service can print here without reaching in.

#include <atomic>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "common/http_client.hpp"
#include "common/runner.hpp"
#include "configuration/config.hpp"

namespace tb::heartbeat {

// Everything a beat reaches outside itself. The referenced objects must outlive the Reporter.
struct Services {
    HttpClient& Http;
    Runner& Commands;  // lpr for the labels of a reply; lpstat for the default getPrinters
    const Clock& Time;
    // The machine's printer names for each beat; empty: tbprint::GetAvailablePrinterNames.
    std::function<std::vector<std::string>()> getPrinters = {};
    // Ends the process; empty: flush the log and end at once, with no clean-up, from any thread.
    std::function<void(int status)> exitProcess = {};
    // PEM certificates to trust instead of the system's store for an https URL; empty: the
    // system's store. The peer is always verified.
    std::string CaFile = {};
};

// Sends beats and prints their replies. Holds no state between beats: every operation is safe
// from any thread, and a shutdown beat may run while the loop is in a beat.
class Reporter {
public:
    explicit Reporter(Services services);

    // One beat: posts the record of `config` (printer, available printers, port, online, host,
    // version, params) as JSON to `config.HeartBeatURL` and gives back the reply body, whatever
    // its status; empty when no reply came (logged as "Error sending heart beat json: ..."). A URL
    // that cannot be parsed is logged and ends the process with status 1. Redirects are followed;
    // connecting may take 10 s and the whole exchange 30 s; a reply body over 64 MiB is a failed
    // send. `cancel`, when set and it turns true, ends a waiting exchange as a failed send.
    std::string Send(const configuration::Config& config,
                     const std::atomic<bool>* cancel = nullptr) const;

    // Prints each base64 label of a reply, in order, on `config`'s printer at this moment: PDF and
    // PostScript as documents, anything else raw. Bad JSON and bad base64 are logged and skipped.
    void processHeartbeatResp(std::string_view reply, const configuration::Config& config) const;

    // The beat loop on the calling thread: a beat, its labels printed, then a pause of `interval`
    // seconds, until `stop` is requested, which also wakes the pause and cancels a beat in flight.
    // Interval 0 sends nothing and returns at once; a negative interval pauses not at all.
    void Start(std::int32_t interval, const configuration::Config& config,
               std::stop_token stop) const;

private:
    Services services_;
};

// Runs Start on a thread of its own. Destroying or request_stop()-ing the thread stops the loop
// within about a second; `reporter` and `config` must outlive the thread.
[[nodiscard]] std::jthread StartLoop(const Reporter& reporter, const configuration::Config& config,
                                     std::int32_t interval);

}  // namespace tb::heartbeat
