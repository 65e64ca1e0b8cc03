#pragma once
// The one way this program starts another process: print commands, the printer listing, the
// browser opener. Everything that runs a command takes a Runner, so tests can fake it.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace tb {

// What a command wrote to stdout and stderr, interleaved as written, and whether it started and
// ended with status 0. Error texts: "exit status 3", "signal: killed",
// `exec: "lpr": executable file not found in $PATH`.
struct RunResult {
    std::string Output;
    Status Outcome;
};

// A child's whole environment, as "NAME=value" entries.
using Environment = std::vector<std::string>;

class Runner {
public:
    virtual ~Runner() = default;

    // Runs `command` with `args` and waits for it. Without `env` the child inherits this
    // process's environment.
    RunResult Run(const std::string& command, const std::vector<std::string>& args,
                  const std::optional<Environment>& env = std::nullopt) {
        return RunCommand(command, args, env);
    }

protected:
    virtual RunResult RunCommand(const std::string& command, const std::vector<std::string>& args,
                                 const std::optional<Environment>& env) = 0;
};

// Starts the command as a process and waits for it: PATH lookup (this process's PATH) when the
// name has no '/', no shell, stdin from /dev/null, stdout and stderr into one pipe, no other
// descriptor of ours inherited. Only the first kMaxRunOutput bytes of output are kept; the rest is
// read and dropped. With a time limit the child runs in a process group of its own, so that on
// expiry the whole group (the command and whatever it started) is killed and reaped; the outcome
// then says so. Holds nothing that changes; safe from any thread.
class RealRunner final : public Runner {
public:
    static constexpr std::size_t kMaxRunOutput = 1 << 20;
    // Generous: a print system that answers at all answers within seconds.
    static constexpr std::chrono::milliseconds kDefaultTimeLimit = std::chrono::seconds(60);

    RealRunner() = default;  // no time limit
    explicit RealRunner(std::chrono::milliseconds timeLimit) : timeLimit_(timeLimit) {}

protected:
    RunResult RunCommand(const std::string& command, const std::vector<std::string>& args,
                         const std::optional<Environment>& env) override;

private:
    std::optional<std::chrono::milliseconds> timeLimit_;
};

// The process-wide RealRunner, for the composition root to hand out; its commands (lpr, lpstat)
// are ended after RealRunner::kDefaultTimeLimit.
Runner& DefaultRunner();

// This process's environment followed by `extra`, one entry per variable name, the later entry
// winning; the kept entry takes the place of the variable's last occurrence. An entry without '='
// counts as a name of its own.
[[nodiscard]] Environment EnvironmentWith(const Environment& extra);

// The merge behind EnvironmentWith, over any base.
[[nodiscard]] Environment MergeEnvironment(const Environment& base, const Environment& extra);

}  // namespace tb
