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
// ended with status 0. Error texts: "exit status 3", "signal: killed",
// `exec: "lpr": executable file not found in $PATH`.
struct RunResult {
    std::string Output;
    Status Outcome;
};

class Runner {
public:
    virtual ~Runner() = default;
    virtual RunResult Run(const std::string& command, const std::vector<std::string>& args) = 0;
};

// Starts the command as a process and waits for it: PATH lookup when the name has no '/', no
// shell, stdin from /dev/null, stdout and stderr into one pipe, no other descriptor of ours
// inherited. Only the first kMaxRunOutput bytes of output are kept; the rest is read and dropped.
// Holds no state; safe from any thread.
class RealRunner final : public Runner {
public:
    static constexpr std::size_t kMaxRunOutput = 1 << 20;

    // The child inherits this process's environment.
    RunResult Run(const std::string& command, const std::vector<std::string>& args) override;
    // As Run, with the child's environment replaced by `env` ("NAME=value" entries). The PATH
    // lookup still uses this process's PATH.
    static RunResult RunWithEnv(const std::string& command, const std::vector<std::string>& args,
                                const std::vector<std::string>& env);
};

// The process-wide RealRunner.
Runner& DefaultRunner();

// A handle on one printer queue. Not thread-safe by itself; see SharedPrinter.
class Printer {
public:
    Printer() = default;
    // `runner` must outlive the handle; a handle without one (as GetAvailablePrinters gives) can
    // be listed but not print: its jobs are logged and dropped.
    explicit Printer(std::string name, Runner* runner = nullptr);

    std::string Name;  // the queue name; serialised as "name"

    // No check of any kind; an empty name reaches lpr as it is.
    void SetName(std::string name);
    // A document job (lpr -P Name FILE): the print system converts it.
    void Print(std::string_view label) const;
    // A raw job (lpr -P Name -o raw FILE): bytes reach the printer untouched.
    void PrintRaw(std::string_view label) const;

private:
    void submit(std::string_view label, bool raw) const;

    Runner* runner_ = nullptr;
};

// Queue names in the order `lpstat -v` reports them (run in the C locale); empty when it reports
// none or fails, which is logged. Starts one process per call; safe from any thread.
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
