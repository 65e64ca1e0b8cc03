/*
 * Fetches one job per call from a beanstalk queue server over its text protocol. Get dials a fresh
 * TCP connection, switches tube when one is set, reserves with a server-side timeout and deletes
 * the job before returning its body. Connection owns a nonblocking socket and a receive buffer,
 * and each Call writes one command and reads one reply framed by parseReply. A stop writes to an
 * eventfd that the poll() waits also watch, so those waits end early. Failures are logged and give
 * an empty string.
 */
#include "queue/beanstalk.hpp"

#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <utility>

#include "common/log.hpp"
#include "common/posix_file.hpp"
#include "common/quote.hpp"
#include "common/text.hpp"
#include "queue/beanstalk_private.hpp"

namespace tb::queue {

// ---- The pure parts ----

Status checkTubeName(std::string_view name) {
    // The length is checked first; an empty name passes both checks, so callers decide what an
    // empty tube means.
    if (name.size() > kMaxTubeName) {
        return Fail(fmt::format("tube name longer than {} bytes: {}", kMaxTubeName, name));
    }
    // Limits names to ASCII letters and digits plus the listed punctuation, so a name cannot carry
    // spaces or CR/LF into a command line.
    const auto allowed = [](char c) {
        return IsAsciiAlnum(c) || std::string_view("-+/;.$_()").find(c) != std::string_view::npos;
    };
    if (!std::all_of(name.begin(), name.end(), allowed)) {
        return Fail(fmt::format(
            "tube name with a character other than letters, digits and -+/;.$_(): {}", name));
    }
    return {};
}

namespace {

// A decimal number of at most 20 digits that fits 64 bits; nothing else.
std::optional<std::uint64_t> parseDecimal(std::string_view text) {
    // The digit check rules out signs, blanks and empty text before from_chars runs; a 20-digit
    // value above 2^64 - 1 still fails below as out of range.
    if (text.empty() || text.size() > 20 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

Result<std::optional<ParsedReply>> parseReply(std::string_view buffered) {
    // Only the first kMaxReplyLine bytes are searched, so a peer that never sends LF cannot make
    // the search grow with the buffer.
    const std::size_t lf = buffered.substr(0, kMaxReplyLine).find('\n');
    if (lf == std::string_view::npos) {
        // Without an LF, a buffer that has reached the limit fails; a shorter one gives an empty
        // optional, meaning more bytes are needed.
        if (buffered.size() >= kMaxReplyLine) {
            return Fail(fmt::format("reply line longer than {} bytes", kMaxReplyLine));
        }
        return std::optional<ParsedReply>();
    }
    // An LF at position 0, or one without a CR before it, is rejected.
    if (lf == 0 || buffered[lf - 1] != '\r') {
        return Fail("reply line not ended by CRLF");
    }
    const std::string_view line = buffered.substr(0, lf - 1);
    ParsedReply out;
    // Words are split on single spaces; an empty line, a doubled space or a space at either end
    // yields an empty word and fails, so a parsed reply always has at least one word and callers
    // may read Words[0].
    for (std::size_t start = 0;;) {
        const std::size_t blank = line.find(' ', start);
        const std::string_view word = line.substr(start, blank - start);
        if (word.empty()) {
            return Fail("reply with an empty word: " + Quote(line));
        }
        out.Value.Words.emplace_back(word);
        if (blank == std::string_view::npos) {
            break;
        }
        start = blank + 1;
    }
    out.Size = lf + 1;
    const auto& words = out.Value.Words;
    if (words[0] != "RESERVED") {
        return std::optional<ParsedReply>(std::move(out));
    }
    // The id must be decimal but stays text; Get puts Words[1] into the delete command.
    if (words.size() != 3 || !parseDecimal(words[1])) {
        return Fail("malformed RESERVED line: " + Quote(line));
    }
    const auto bytes = parseDecimal(words[2]);
    if (!bytes) {
        return Fail("malformed RESERVED line: " + Quote(line));
    }
    // The announced size is checked before waiting for the body, so an oversized job fails at once
    // instead of being buffered.
    if (*bytes > kMaxJobBytes) {
        return Fail(
            fmt::format("job of {} bytes is larger than the {}-byte limit", *bytes, kMaxJobBytes));
    }
    const auto size = static_cast<std::size_t>(*bytes);
    // Trace "RESERVED 7 3\r\nabc\r\n": the LF is at 13, Size is 14, and the 19-byte buffer holds 5
    // more bytes, enough for 3 plus CRLF; Size ends at 19.
    if (buffered.size() - out.Size < size + 2) {
        return std::optional<ParsedReply>();
    }
    if (buffered.substr(out.Size + size, 2) != "\r\n") {
        return Fail("job body not followed by CRLF");
    }
    out.Value.Body.assign(buffered.substr(out.Size, size));
    out.Size += size + 2;
    return std::optional<ParsedReply>(std::move(out));
}

std::string replyReason(const Reply& reply) {
    static constexpr std::pair<std::string_view, std::string_view> kReasons[] = {
        {"TIMED_OUT", "timeout"},           {"DEADLINE_SOON", "deadline soon"},
        {"NOT_FOUND", "not found"},         {"NOT_IGNORED", "not ignored"},
        {"BAD_FORMAT", "bad format"},       {"UNKNOWN_COMMAND", "unknown command"},
        {"OUT_OF_MEMORY", "out of memory"}, {"INTERNAL_ERROR", "internal error"},
        {"EXPECTED_CRLF", "expected CRLF"}, {"JOB_TOO_BIG", "job too big"},
        {"DRAINING", "draining"},           {"BURIED", "buried"},
    };
    // Only a one-word reply maps to a reason: {"NOT_FOUND"} gives "not found", while "USING x"
    // gives "unexpected reply " followed by the quoted line.
    if (reply.Words.size() == 1) {
        for (const auto& [word, reason] : kReasons) {
            if (reply.Words[0] == word) {
                return std::string(reason);
            }
        }
    }
    std::string line;
    for (const auto& w : reply.Words) {
        line += line.empty() ? "" : " ";
        line += w;
    }
    return "unexpected reply " + Quote(line);
}

Result<HostPort> splitEndpoint(std::string_view endpoint) {
    HostPort out;
    std::string_view rest;
    // A bracketed host such as "[::1]:11300" yields host "::1" and port "11300"; "[::1]" alone
    // fails for its missing port.
    if (endpoint.starts_with('[')) {
        const std::size_t close = endpoint.find(']');
        if (close == std::string_view::npos) {
            return Fail("missing ']' in address");
        }
        out.Host = endpoint.substr(1, close - 1);
        rest = endpoint.substr(close + 1);
        if (rest.empty()) {
            return Fail("missing port in address");
        }
        if (!rest.starts_with(':')) {
            return Fail("unexpected characters after ']' in address");
        }
    } else {
        // Without brackets the last colon splits, and a host that still has a colon fails, so a
        // bare IPv6 address must be bracketed.
        const std::size_t colon = endpoint.rfind(':');
        if (colon == std::string_view::npos) {
            return Fail("missing port in address");
        }
        out.Host = endpoint.substr(0, colon);
        if (out.Host.find(':') != std::string::npos) {
            return Fail("too many colons in address");
        }
        rest = endpoint.substr(colon);
    }
    // The port is passed on as text; "host:" fails as a missing port.
    out.Port = rest.substr(1);
    if (out.Port.empty()) {
        return Fail("missing port in address");
    }
    return out;
}

// ---- The connection ----

namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kConnectTimeout = 5s;
constexpr int kReserveSeconds = 5;
// How long past its own wait a reply may take; a server silent beyond that is not answering.
constexpr auto kReplySlack = 3s;
constexpr std::size_t kReadChunk = std::size_t{64} << 10;

enum class Wait : std::uint8_t { Ready, TimedOut, Cancelled, Failed };

// Waits until `fd` is ready for `events` (or has an error to report), the deadline passes or
// `cancelFd` (-1: none) becomes readable.
Wait waitFor(int fd, short events, Steady::time_point deadline, int cancelFd) {
    while (true) {
        // Rounding up keeps a remaining 0.4 ms from becoming a zero timeout that returns at once;
        // 0.4 ms polls for 1 ms instead.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now());
        if (left <= 0ms) {
            return Wait::TimedOut;
        }
        pollfd fds[2] = {{fd, events, 0}, {cancelFd, POLLIN, 0}};
        const int n = ::poll(fds, cancelFd >= 0 ? 2 : 1, static_cast<int>(left.count()));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Wait::Failed;
        }
        if (cancelFd >= 0 && fds[1].revents != 0) {
            return Wait::Cancelled;
        }
        // Error and hang-up bits count as ready too, so the next call on the socket reports the
        // actual error; a zero result loops back to the deadline check.
        if (n > 0 && fds[0].revents != 0) {
            return Wait::Ready;
        }
    }
}

std::string waitFailure(Wait w, std::chrono::seconds timeout) {
    switch (w) {
        case Wait::TimedOut:
            return fmt::format("no answer within {} seconds", timeout.count());
        case Wait::Cancelled:
            return "cancelled";
        default:
            return "poll: " + ErrnoText(errno);
    }
}

// Becomes readable once the loop is asked to stop, so that a poll() waiting on the server ends.
class CancelEvent {
public:
    // fd_ is declared before onStop_, so a stop that was already requested runs the callback in
    // the constructor against a created eventfd; onStop_ is destroyed first, so no signal lands
    // after the descriptor closes.
    explicit CancelEvent(const std::stop_token& stop)
        : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), onStop_(stop, [this] { signal(); }) {}

    [[nodiscard]] int Fd() const { return fd_.get(); }

private:
    void signal() const {
        // Adding 1 to the eventfd counter makes it readable to every poll that watches it, and it
        // stays readable afterwards.
        const std::uint64_t one = 1;
        // A full counter or a missing descriptor still leaves the event readable or absent;
        // there is nothing else to do here.
        [[maybe_unused]] const ssize_t n = ::write(fd_.get(), &one, sizeof one);
    }

    UniqueFd fd_;
    std::stop_callback<std::function<void()>> onStop_;
};

class Connection {
public:
    // Opens a TCP connection to `endpoint`; every error reads "connect ENDPOINT: REASON".
    static Result<Connection> Dial(const std::string& endpoint, int cancelFd) {
        const auto fail = [&](std::string_view reason) {
            return Fail(fmt::format("connect {}: {}", endpoint, reason));
        };
        auto hostPort = splitEndpoint(endpoint);
        if (!hostPort) {
            return fail(hostPort.error().Message);
        }
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (const int rc =
                ::getaddrinfo(hostPort->Host.c_str(), hostPort->Port.c_str(), &hints, &found);
            rc != 0) {
            // EAI_SYSTEM means the reason is in errno; the first letter is lowercased so it reads
            // as part of "connect X: lookup Y: reason".
            std::string reason = rc == EAI_SYSTEM ? ErrnoText(errno) : ::gai_strerror(rc);
            if (!reason.empty()) {
                reason[0] = ToLowerAscii(reason[0]);
            }
            return fail(fmt::format("lookup {}: {}", hostPort->Host, reason));
        }
        const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
        // One deadline covers all addresses: if the first takes 4 s, the rest share the remaining
        // 1 s.
        const auto deadline = Steady::now() + kConnectTimeout;
        std::string reason = "no address";
        for (const addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
            // Nonblocking, so connect can return EINPROGRESS and the wait can be bounded and
            // cancelled.
            UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                                 a->ai_protocol));
            if (fd.get() < 0) {
                reason = "socket: " + ErrnoText(errno);
                continue;
            }
            if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
                if (errno != EINPROGRESS) {
                    reason = ErrnoText(errno);
                    continue;
                }
                const Wait w = waitFor(fd.get(), POLLOUT, deadline, cancelFd);
                if (w != Wait::Ready) {
                    reason = waitFailure(w, kConnectTimeout);
                    // A stop ends the whole dial instead of trying further addresses.
                    if (w == Wait::Cancelled) {
                        break;
                    }
                    continue;
                }
                int err = 0;
                socklen_t len = sizeof err;
                if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
                    err = errno;
                }
                if (err != 0) {
                    reason = ErrnoText(err);
                    continue;
                }
            }
            return Connection(std::move(fd));
        }
        return fail(reason);
    }

    // Sends `command` and reads its reply. `cancelFd` ends only the wait for the reply.
    // Errors read "COMMAND: REASON", COMMAND being the command's first word.
    Result<Reply> Call(std::string_view command, std::chrono::seconds timeout, int cancelFd) {
        const std::string_view name = command.substr(0, command.find(' '));
        const auto deadline = Steady::now() + timeout;
        // Sending watches only the deadline, not the cancel descriptor, and the reply shares that
        // deadline: a 3 s call that takes 1 s to send leaves 2 s for the answer.
        if (auto sent = send(std::string(command) + "\r\n", deadline, timeout); !sent) {
            return Fail(fmt::format("{}: {}", name, sent.error().Message));
        }
        auto reply = receive(deadline, timeout, cancelFd);
        if (!reply) {
            return Fail(fmt::format("{}: {}", name, reply.error().Message));
        }
        return reply;
    }

private:
    explicit Connection(UniqueFd fd) : fd_(std::move(fd)) {}

    Status send(std::string_view bytes, Steady::time_point deadline, std::chrono::seconds timeout) {
        while (!bytes.empty()) {
            // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of SIGPIPE;
            // a partial send loops on the rest.
            const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n >= 0) {
                bytes.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN) {  // EWOULDBLOCK is the same value here
                return Fail("write: " + ErrnoText(errno));
            }
            if (const Wait w = waitFor(fd_.get(), POLLOUT, deadline, -1); w != Wait::Ready) {
                return Fail(waitFailure(w, timeout));
            }
        }
        return {};
    }

    Result<Reply> receive(Steady::time_point deadline, std::chrono::seconds timeout, int cancelFd) {
        while (true) {
            // Parsing comes first because buffer_ may already hold a whole reply that was read
            // past the previous one.
            auto parsed = parseReply(buffer_);
            if (!parsed) {
                return Fail("malformed reply: " + parsed.error().Message);
            }
            if (*parsed) {
                buffer_.erase(0, (*parsed)->Size);
                return std::move((*parsed)->Value);
            }
            if (const Wait w = waitFor(fd_.get(), POLLIN, deadline, cancelFd); w != Wait::Ready) {
                return Fail(waitFailure(w, timeout));
            }
            const std::size_t old = buffer_.size();
            // The buffer grows by a chunk for recv and then shrinks to what arrived, returning to
            // its old size on an error.
            buffer_.resize(old + kReadChunk);
            const ssize_t n = ::recv(fd_.get(), buffer_.data() + old, kReadChunk, 0);
            buffer_.resize(old + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
            if (n == 0) {
                return Fail("connection closed by the server");
            }
            if (n < 0 && errno != EINTR && errno != EAGAIN) {
                return Fail("read: " + ErrnoText(errno));
            }
        }
    }

    UniqueFd fd_;
    std::string buffer_;
};

}  // namespace

BeanstalkJobs::BeanstalkJobs(std::string endpoint, std::string tube)
    : Endpoint(std::move(endpoint)), Tube(std::move(tube)) {}

// Each call dials its own connection, closed on return; any failure returns an empty string, as
// does a job with an empty body.
std::string BeanstalkJobs::Get(std::stop_token stop) {
    const CancelEvent cancel(stop);
    // A failure that only the stop caused is not worth a line.
    const auto report = [&](const Error& e) {
        if (!stop.stop_requested()) {
            TB_LOG("{}", e.Message);
        }
        return std::string();
    };

    auto conn = Connection::Dial(Endpoint, cancel.Fd());
    if (!conn) {
        return report(conn.error());
    }
    // An empty tube or "default" needs no commands, since a new connection already watches
    // "default".
    if (!Tube.empty() && Tube != "default") {
        if (auto ok = checkTubeName(Tube); !ok) {
            return report(ok.error());
        }
        // watch comes before ignore default because the server refuses to ignore the only watched
        // tube; both commands answer WATCHING with a count.
        for (const std::string& command : {"watch " + Tube, std::string("ignore default")}) {
            auto reply = conn->Call(command, kReplySlack, cancel.Fd());
            if (!reply) {
                return report(reply.error());
            }
            if (reply->Words[0] != "WATCHING") {
                return report(Error{fmt::format("{}: {}", command.substr(0, command.find(' ')),
                                                replyReason(*reply))});
            }
        }
    }

    // The server holds the reserve for up to 5 s, and the client allows 5 + 3 = 8 s for the reply;
    // a TIMED_OUT answer is logged as "reserve-with-timeout: timeout".
    auto reserved = conn->Call(fmt::format("reserve-with-timeout {}", kReserveSeconds),
                               std::chrono::seconds(kReserveSeconds) + kReplySlack, cancel.Fd());
    if (!reserved) {
        return report(reserved.error());
    }
    if (reserved->Words[0] != "RESERVED") {
        return report(Error{"reserve-with-timeout: " + replyReason(*reserved)});
    }

    // The job is ours now: the delete is not cut short by a stop, so a job the server has
    // deleted is never dropped here. Not deleted, it goes back to the server with the connection.
    auto deleted = conn->Call("delete " + reserved->Words[1], kReplySlack, -1);
    if (!deleted) {
        TB_LOG("{}", deleted.error().Message);
        return {};
    }
    if (deleted->Words[0] != "DELETED") {
        TB_LOG("delete: {}", replyReason(*deleted));
        return {};
    }
    return std::move(reserved->Body);
}

}  // namespace tb::queue
