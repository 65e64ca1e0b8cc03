/*
 * Runs an external command through posix_spawnp and returns its combined stdout and stderr
 * together with an outcome built from its exit status. runProcess does all the work in order: it
 * creates a pipe and lifts both ends above descriptor 2, then describes the child's descriptors,
 * signal state and optional process group through the FileActions and SpawnAttr wrappers. It then
 * spawns, closes its own write end, drains the pipe until end of output or the deadline, and reaps
 * the child, killing its group on expiry. RealRunner::RunCommand only builds the envp array.
 * MergeEnvironment and EnvironmentWith produce environments with each variable name appearing
 * once.
 */
#include "common/runner.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "common/posix_file.hpp"
#include "common/quote.hpp"
#include "common/text.hpp"

extern char** environ;  // not declared by <unistd.h> in C++

namespace tb {
namespace {

// Lower-cases the system's description of the signal, so SIGKILL gives "killed" as in the "signal:
// killed" outcome. A signal without a description becomes "signal N".
std::string signalText(int sig) {
    const char* desc = sigdescr_np(sig);
    std::string text = desc != nullptr ? desc : fmt::format("signal {}", sig);
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

class FileActions {
public:
    // ok_ records whether init succeeded, so the destructor only destroys an initialised object,
    // and runProcess refuses to spawn when it is false.
    FileActions() { ok_ = posix_spawn_file_actions_init(&fa_) == 0; }
    ~FileActions() {
        if (ok_) {
            posix_spawn_file_actions_destroy(&fa_);
        }
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    [[nodiscard]] bool ok() const { return ok_; }
    posix_spawn_file_actions_t* get() { return &fa_; }

private:
    posix_spawn_file_actions_t fa_{};
    bool ok_ = false;
};

class SpawnAttr {
public:
    // Same pattern as FileActions: attr_ is destroyed only when init succeeded.
    SpawnAttr() { ok_ = posix_spawnattr_init(&attr_) == 0; }
    ~SpawnAttr() {
        if (ok_) {
            posix_spawnattr_destroy(&attr_);
        }
    }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
    [[nodiscard]] bool ok() const { return ok_; }
    posix_spawnattr_t* get() { return &attr_; }

private:
    posix_spawnattr_t attr_{};
    bool ok_ = false;
};

// Moves a pipe end above the standard descriptors, so that setting up the child's 0, 1 and 2
// cannot clobber it when this process runs with one of them closed.
int aboveStdio(int fd) {
    if (fd > STDERR_FILENO) {
        return fd;
    }
    // F_DUPFD_CLOEXEC takes the lowest free descriptor of 3 or more and keeps close-on-exec. The
    // original is closed either way, so on failure the result is -1 with errno from fcntl.
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    return moved;
}

using Clock = std::chrono::steady_clock;

std::string limitText(std::chrono::milliseconds limit) {
    // Whole seconds print as seconds and anything else as milliseconds: 60000 gives "60 s" and
    // 1500 gives "1500 ms".
    if (limit.count() % 1000 == 0) {
        return fmt::format("{} s", limit.count() / 1000);
    }
    return fmt::format("{} ms", limit.count());
}

// Waits until the pipe has data or its writers are gone; false when the deadline passed first.
bool awaitReadable(int fd, std::optional<Clock::time_point> deadline) {
    for (;;) {
        int waitMs = -1;
        if (deadline) {
            // ceil rounds the remaining time up, so 0.4 ms left waits 1 ms instead of spinning on
            // a zero timeout, and only a deadline already reached returns false.
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) {
                return false;
            }
            // Capping the wait at one hour keeps it within poll's int timeout; a longer wait
            // simply goes round the loop and recomputes.
            waitMs = static_cast<int>(std::min<long long>(left, 1000LL * 60 * 60));
        }
        pollfd p{fd, POLLIN, 0};
        // Without a deadline, waitMs stays -1 and poll waits with no limit. A hang-up after the
        // last writer closes also makes n positive, and the read then returns 0.
        const int n = ::poll(&p, 1, waitMs);
        if (n > 0) {
            return true;
        }
        // EINTR and a timed-out poll both loop; after a timeout, the recomputed time left ends the
        // wait with false.
        if (n < 0 && errno != EINTR) {
            return true;  // let the read report it
        }
    }
}

RunResult runProcess(const std::string& command, const std::vector<std::string>& args,
                     char* const* envp, std::optional<std::chrono::milliseconds> timeLimit) {
    RunResult result;
    // An empty command is rejected before any descriptor is created.
    if (command.empty()) {
        result.Outcome = Fail("exec: no command");
        return result;
    }

    std::array<int, 2> fds{-1, -1};
    // Both ends are close-on-exec; the child gets the write end only through the dup2 actions onto
    // descriptors 1 and 2.
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
        result.Outcome = Fail(fmt::format("pipe: {}", ErrnoText(errno)));
        return result;
    }
    UniqueFd readEnd(aboveStdio(fds[0]));
    UniqueFd writeEnd(aboveStdio(fds[1]));
    // A negative end here comes from aboveStdio's fcntl, so errno holds that call's error.
    if (readEnd.get() < 0 || writeEnd.get() < 0) {
        result.Outcome = Fail(fmt::format("pipe: {}", ErrnoText(errno)));
        return result;
    }

    FileActions actions;
    SpawnAttr attr;
    sigset_t noSignals;
    sigset_t allSignals;
    sigemptyset(&noSignals);
    // setpgroup with 0 makes the child lead a new group whose id is its own pid. It is requested
    // only with a time limit, because only expiry kills by group. Every preparation step must
    // succeed, or nothing is spawned.
    sigfillset(&allSignals);
    // The server's own descriptors (listening sockets, connections, log file) must not leak into
    // lpr even when they lack O_CLOEXEC, hence the closefrom. Signal dispositions and the mask
    // of the calling thread are ours, not the child's business.
    if (!actions.ok() || !attr.ok() ||
        posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0) !=
            0 ||
        posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDOUT_FILENO) != 0 ||
        posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDERR_FILENO) != 0 ||
        posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1) != 0 ||
        posix_spawnattr_setsigmask(attr.get(), &noSignals) != 0 ||
        posix_spawnattr_setsigdefault(attr.get(), &allSignals) != 0 ||
        (timeLimit && posix_spawnattr_setpgroup(attr.get(), 0) != 0) ||
        posix_spawnattr_setflags(
            attr.get(), static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                           (timeLimit ? POSIX_SPAWN_SETPGROUP : 0))) != 0) {
        result.Outcome = Fail(fmt::format("fork/exec {}: cannot prepare the process", command));
        return result;
    }

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    // argv[0] is the command as given, and the array ends with a null pointer as exec requires.
    // The const_casts only adapt the strings to the char* const* the spawn call takes.
    argv.push_back(const_cast<char*>(command.c_str()));
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);

    std::optional<Clock::time_point> deadline;
    if (timeLimit) {
        // The deadline is set before the spawn, so the time the spawn takes counts against the
        // limit.
        deadline = Clock::now() + *timeLimit;
    }
    pid_t pid = -1;
    const int spawnErr =
        ::posix_spawnp(&pid, command.c_str(), actions.get(), attr.get(), argv.data(), envp);
    writeEnd.reset();  // else the read below never sees the end of the child's output
    if (spawnErr != 0) {
        // ENOENT for a name without '/' means the PATH search found nothing, and the message takes
        // the form the header documents. A name containing a path gets the system's text instead.
        if (spawnErr == ENOENT && command.find('/') == std::string::npos) {
            result.Outcome =
                Fail(fmt::format("exec: {}: executable file not found in $PATH", Quote(command)));
        } else {
            result.Outcome = Fail(fmt::format("fork/exec {}: {}", command, ErrnoText(spawnErr)));
        }
        return result;
    }

    // Keep draining past the cap: a child blocked on a full pipe would never exit.
    int readErr = 0;
    bool expired = false;
    std::array<char, 16384> buf{};
    for (;;) {
        // On expiry, reading stops at once. Output the child writes after the read end is closed
        // below is lost.
        if (!awaitReadable(readEnd.get(), deadline)) {
            expired = true;
            break;
        }
        const ssize_t n = ::read(readEnd.get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            readErr = errno;
            break;
        }
        if (n == 0) {
            break;
        }
        // room drops to 0 once kMaxRunOutput bytes are kept, after which chunks are read but
        // nothing is appended. With 1048000 bytes kept and 16384 read, only 576 are appended.
        const std::size_t room = RealRunner::kMaxRunOutput - result.Output.size();
        result.Output.append(buf.data(), std::min(room, static_cast<std::size_t>(n)));
    }
    readEnd.reset();

    int status = 0;
    pid_t waited = -1;
    for (;;) {
        // This branch runs only with a deadline not yet reached. It polls with WNOHANG every 10 ms
        // until the child is reaped, the wait fails, or the deadline passes, so a child that
        // closed its output but keeps running is still bounded.
        if (!expired && deadline) {
            // The output ended but the child may still run (it closed its descriptors).
            waited = ::waitpid(pid, &status, WNOHANG);
            if (waited == 0) {
                if (Clock::now() >= *deadline) {
                    expired = true;
                } else {
                    ::usleep(10000);
                    continue;
                }
            } else if (waited < 0 && errno == EINTR) {
                continue;
            } else {
                break;
            }
        }
        if (expired) {
            // The group shares the child's id; killing it also ends what the child started.
            ::kill(-pid, SIGKILL);
        }
        // A blocking wait. It reaps the killed child, or, when there is no deadline, waits for the
        // child however long it runs. EINTR restarts the loop.
        waited = ::waitpid(pid, &status, 0);
        if (waited < 0 && errno == EINTR) {
            continue;
        }
        break;
    }
    // The order of checks decides the outcome. Expiry wins over the SIGKILL status the kill
    // produced, and a read error is reported only when the child exited with status 0. A clean
    // exit with no read error leaves Outcome unassigned.
    if (expired && waited >= 0) {
        result.Outcome = Fail(fmt::format("{}: no end after {}, process group killed", command,
                                          limitText(*timeLimit)));
    } else if (waited < 0) {
        result.Outcome = Fail(fmt::format("wait: {}", ErrnoText(errno)));
    } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        result.Outcome = Fail(fmt::format("exit status {}", WEXITSTATUS(status)));
    } else if (WIFSIGNALED(status)) {
        result.Outcome = Fail(fmt::format("signal: {}{}", signalText(WTERMSIG(status)),
                                          WCOREDUMP(status) ? " (core dumped)" : ""));
    } else if (readErr != 0) {
        result.Outcome = Fail(fmt::format("read: {}", ErrnoText(readErr)));
    }
    return result;
}

}  // namespace

RunResult RealRunner::RunCommand(const std::string& command, const std::vector<std::string>& args,
                                 const std::optional<Environment>& env) {
    // Without env, the child gets this process's environ directly. Otherwise, envp points into
    // env's strings, which live until runProcess returns.
    if (!env) {
        return runProcess(command, args, environ, timeLimit_);
    }
    std::vector<char*> envp;
    envp.reserve(env->size() + 1);
    for (const auto& e : *env) {
        envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);
    return runProcess(command, args, envp.data(), timeLimit_);
}

Runner& DefaultRunner() {
    // A function-local static is built on first use, and C++ makes that initialisation
    // thread-safe.
    static RealRunner runner(RealRunner::kDefaultTimeLimit);
    return runner;
}

Environment MergeEnvironment(const Environment& base, const Environment& extra) {
    Environment merged;
    merged.reserve(base.size() + extra.size());
    std::unordered_set<std::string_view> seen;
    auto keep = [&](const std::string& entry) {
        const std::string_view view = entry;
        // The key is the text before the first '='. When there is no '=', find returns npos and
        // the whole entry is the key. seen holds views into base and extra, which outlive the
        // merge.
        if (seen.insert(view.substr(0, view.find('='))).second) {
            merged.push_back(entry);
        }
    };
    // Walk backwards so the last occurrence of each name is the one kept.
    std::for_each(extra.rbegin(), extra.rend(), keep);
    std::for_each(base.rbegin(), base.rend(), keep);
    // Example: base {A=1, B=2, A=3} and extra {B=9}. The backward walk keeps B=9, then A=3, and
    // skips B=2 and A=1; reversing gives {A=3, B=9}.
    std::reverse(merged.begin(), merged.end());
    return merged;
}

Environment EnvironmentWith(const Environment& extra) {
    // environ is only read: the server never changes its environment after start-up.
    Environment own;
    // Each environ entry is copied into a string; a null environ gives an empty base.
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        own.emplace_back(*e);
    }
    return MergeEnvironment(own, extra);
}

}  // namespace tb
