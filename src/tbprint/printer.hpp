#pragma once
// Hands print jobs to the OS print system through `lpr` and lists its queues through `lpstat`.
// Every command goes through an injected tb::Runner. Each job's outcome is logged here and handed
// back as a value; callers that have nobody to tell ignore it.

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "common/runner.hpp"
#include "common/thread_annotations.hpp"

namespace tb::tbprint {

// What became of one job.
struct PrintResult {
    // Failed when the job file could not be written or lpr failed; the text is the one logged.
    Status Outcome;
    // lpr's combined output (its complaint when it failed).
    std::string Output;
    // The job file's base name, which the print system takes as the job's title when none is
    // given; empty when no file was made.
    std::string JobName;
};

// A handle that prints on one printer queue. Not thread-safe by itself; see SharedPrinter.
class Printer {
public:
    // `runner` must outlive the handle.
    Printer(std::string name, Runner& runner);

    std::string Name;  // the queue name

    // No check of any kind; an empty name reaches lpr as it is.
    void SetName(std::string name);
    // A document job (lpr -P Name FILE): the print system converts it.
    PrintResult Print(std::string_view label) const;
    // A raw job (lpr -P Name -o raw FILE): bytes reach the printer untouched.
    PrintResult PrintRaw(std::string_view label) const;

private:
    PrintResult submit(std::string_view label, bool raw) const;

    Runner* runner_;
};

// A printer queue as `lpstat` lists it; serialised as {"name": …}.
struct PrinterQueue {
    std::string Name;
};

// Queue names in the order `lpstat -v` reports them (run in the C locale); empty when it reports
// none or fails, which is logged. Starts one process per call; safe from any thread.
[[nodiscard]] std::vector<std::string> GetAvailablePrinterNames(Runner& runner);
// One record per queue name.
[[nodiscard]] std::vector<PrinterQueue> GetAvailablePrinters(Runner& runner);

// The process-wide handle shared by the queue threads: choosing the printer and printing are one
// locked step, so two messages never interleave between SetName and PrintRaw.
class SharedPrinter {
public:
    SharedPrinter(std::string name, Runner& runner);
    PrintResult PrintRawOn(std::string name, std::string_view label) TB_EXCLUDES(mu_);

    // Runs `use` with the handle under the same lock, for callers whose choice of printer and
    // print are more than one call (a queue message may keep the name the last one left).
    template <class F>
    decltype(auto) Use(F&& use) TB_EXCLUDES(mu_) {
        MutexLock lock(mu_);
        return std::forward<F>(use)(printer_);
    }

private:
    Mutex mu_;
    Printer printer_ TB_GUARDED_BY(mu_);
};

}  // namespace tb::tbprint
