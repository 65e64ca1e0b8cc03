#pragma once
// The entry package: turns the program's folder into a running server, in a fixed order.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "configuration/config.hpp"
#include "tbprint/printer.hpp"

namespace tb::app {

// The process-wide values owned by main for the whole run.
struct Context {
    std::string ExecPath;
    configuration::Config Config;
    std::unique_ptr<tbprint::SharedPrinter> PrinterConn;  // queue messages print through it
    std::atomic<std::int64_t> LabelsPrinted{0};           // jobs handed over by the HTTP endpoints
};

// Runs the start-up sequence and then the web front end on the calling thread. Returns the exit
// status of the process; writes its few stdout/stderr lines itself.
int RunServer(const std::string& execPath);

}  // namespace tb::app
