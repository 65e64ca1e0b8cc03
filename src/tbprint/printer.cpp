/*
 * Printing writes the label bytes to a private file in /tmp through JobFile, then runs lpr on that
 * file through the injected Runner, adding "-o raw" for raw jobs. It logs lpr's output and returns
 * the outcome, the output and the file's base name. The JobFile is local to submit, so its
 * destructor deletes the file when submit returns. Listing queues runs lpstat -v in the C locale,
 * and parseLpStat takes each name from "device for NAME:". SharedPrinter holds its mutex across
 * both the rename and the raw print.
 */
#include "tbprint/printer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "common/log.hpp"
#include "common/posix_file.hpp"
#include "common/quote.hpp"
#include "common/text.hpp"
#include "tbprint/printer_private.hpp"

namespace tb::tbprint {
namespace {

constexpr std::string_view kDeviceFor = "device for ";

// A job's file in /tmp, removed when the job is over whatever happened to it.
class JobFile {
public:
    // mkostemp replaces the XXXXXX in place, so `path` must be a writable copy of the template and
    // not the constant itself.
    static Result<JobFile> Write(std::string_view bytes) {
        std::string path = kJobFileTemplate;
        // mkostemp: O_EXCL creation with mode 0600, never an existing file or link.
        const int fd = ::mkostemp(path.data(), O_CLOEXEC);
        if (fd < 0) {
            return Fail(fmt::format("open {}: {}", kJobFileTemplate, ErrnoText(errno)));
        }
        // The path is wrapped before writing, so a failed write or close below deletes the
        // half-written file through the destructor before the failure is returned.
        JobFile file(std::move(path));
        if (auto written = WriteAll(fd, bytes); !written) {
            ::close(fd);
            return Fail(fmt::format("write {}: {}", file.path_, written.error().Message));
        }
        if (::close(fd) != 0) {
            return Fail(fmt::format("close {}: {}", file.path_, ErrnoText(errno)));
        }
        return file;
    }

    // The moved-from path is left empty, so only one object ever deletes the file. Assignment is
    // deleted so that a live path can never be overwritten without being removed first.
    JobFile(JobFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    JobFile& operator=(JobFile&&) = delete;
    JobFile(const JobFile&) = delete;
    JobFile& operator=(const JobFile&) = delete;
    ~JobFile() {
        // An empty path marks a moved-from object. A failed unlink can only be logged, because a
        // destructor has no way to report it.
        if (!path_.empty() && ::unlink(path_.c_str()) != 0) {
            TB_LOG("remove {}: {}", path_, ErrnoText(errno));
        }
    }

    [[nodiscard]] const std::string& Path() const { return path_; }

private:
    explicit JobFile(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

}  // namespace

Printer::Printer(std::string name, Runner& runner) : Name(std::move(name)), runner_(&runner) {}

void Printer::SetName(std::string name) { Name = std::move(name); }

PrintResult Printer::Print(std::string_view label) const { return submit(label, false); }

PrintResult Printer::PrintRaw(std::string_view label) const { return submit(label, true); }

PrintResult Printer::submit(std::string_view label, bool raw) const {
    PrintResult result;
    auto file = JobFile::Write(label);
    if (!file) {
        TB_LOG("{}", file.error().Message);
        result.Outcome = tl::unexpected(file.error());
        return result;
    }
    // The base name is the text after the last '/', which always exists because the template has
    // one. For example, "/tmp/tallowbird-job-a1B2c3" gives "tallowbird-job-a1B2c3".
    result.JobName = file->Path().substr(file->Path().rfind('/') + 1);
    std::vector<std::string> args =
        raw ? std::vector<std::string>{"-P", Name, "-o", "raw", file->Path()}
            : std::vector<std::string>{"-P", Name, file->Path()};
    RunResult run = runner_->Run("lpr", args);
    TB_LOG("Printer Name is: {}", Name);
    // A failure is only logged here. The output is still copied below, so the caller receives
    // lpr's complaint along with the error.
    if (!run.Outcome) {
        TB_LOG("{}", run.Outcome.error().Message);
    }
    TB_LOG_TEXT(run.Output);
    result.Outcome = std::move(run.Outcome);
    result.Output = std::move(run.Output);
    return result;
}

std::vector<std::string> parseLpStat(std::string_view output) {
    std::vector<std::string> names;
    std::size_t pos = 0;
    while ((pos = output.find(kDeviceFor, pos)) != std::string_view::npos) {
        const std::size_t nameStart = pos + kDeviceFor.size();
        const std::size_t stop = output.find_first_of(":\n", nameStart);
        if (stop == std::string_view::npos) {
            break;  // no ':' before the end: no later occurrence can match either
        }
        if (output[stop] == '\n') {
            // Every occurrence starting before this line feed would hit it too: skip past it,
            // which keeps the scan linear.
            pos = stop + 1;
            continue;
        }
        names.emplace_back(output.substr(nameStart, stop - nameStart));
        pos = stop + 1;
    }
    return names;
}

std::vector<std::string> GetAvailablePrinterNames(Runner& runner) {
    // lpstat's wording is translated; the parser needs the untranslated one. LANG alone is not
    // enough: CUPS takes LC_MESSAGES (and glibc LC_ALL) before it.
    const RunResult run = runner.Run(
        "lpstat", {"-v"}, EnvironmentWith({"SOFTWARE=", "LANG=C", "LC_ALL=C", "LC_MESSAGES=C"}));
    // A failed run is logged, but its output is still parsed, so any names it printed are
    // returned.
    if (!run.Outcome) {
        TB_LOG("{}", run.Outcome.error().Message);
    }
    TB_LOG_TEXT(run.Output);
    return parseLpStat(run.Output);
}

std::vector<PrinterQueue> GetAvailablePrinters(Runner& runner) {
    std::vector<PrinterQueue> printers;
    for (auto& name : GetAvailablePrinterNames(runner)) {
        printers.push_back(PrinterQueue{std::move(name)});
    }
    return printers;
}

SharedPrinter::SharedPrinter(std::string name, Runner& runner)
    : printer_(std::move(name), runner) {}

PrintResult SharedPrinter::PrintRawOn(std::string name, std::string_view label) {
    // The lock covers SetName and PrintRaw together, so the job goes to the name set here. That
    // name then stays set for later callers of Use.
    MutexLock lock(mu_);
    printer_.SetName(std::move(name));
    return printer_.PrintRaw(label);
}

}  // namespace tb::tbprint
