#pragma once
// Hands print jobs to the OS print system through `lpr` and lists its queues through `lpstat`.
// A job's outcome only reaches the log; callers are never told.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tb::tbprint {

// What a command wrote to stdout and stderr, interleaved as written, and whether it started and
// ended with status 0 (the error text says why not).
struct RunResult {
    std::string Output;
    Status Outcome;
};

class Runner {
public:
    virtual ~Runner() = default;
    virtual RunResult Run(const std::string& command, const std::vector<std::string>& args) = 0;
};

// Starts the command as a process (PATH lookup, no shell, stdin from /dev/null), waits for it.
class RealRunner final : public Runner {
public:
    RunResult Run(const std::string& command, const std::vector<std::string>& args) override;
    // As Run, with the process environment replaced by `env` ("NAME=value" entries).
    static RunResult RunWithEnv(const std::string& command, const std::vector<std::string>& args,
                                const std::vector<std::string>& env);
};

// The process-wide RealRunner (it holds no state).
Runner& DefaultRunner();

// A handle on one printer queue. Not thread-safe by itself; see SharedPrinter.
class Printer {
public:
    Printer() = default;
    // `runner` must outlive the handle; a handle without one can only be listed, not print.
    explicit Printer(std::string name, Runner* runner = nullptr);

    std::string Name;  // serialised as "name"

    void SetName(std::string name);
    // A document job (lpr -P Name FILE): the print system converts it.
    void Print(std::string_view label) const;
    // A raw job (lpr -P Name -o raw FILE): bytes reach the printer untouched.
    void PrintRaw(std::string_view label) const;

private:
    Runner* runner_ = nullptr;
};

// Queue names in the order lpstat reports them; empty when it reports none or fails.
[[nodiscard]] std::vector<std::string> GetAvailablePrinterNames();
// One name-only handle per queue name.
[[nodiscard]] std::vector<Printer> GetAvailablePrinters();

// The process-wide handle shared by the queue threads: choosing the printer and printing are one
// locked step, so two messages never interleave between SetName and PrintRaw.
class SharedPrinter {
public:
    SharedPrinter(std::string name, Runner& runner);
    void PrintRawOn(std::string name, std::string_view label);

private:
    std::mutex mu_;
    Printer printer_;  // guarded by mu_
};

}  // namespace tb::tbprint
