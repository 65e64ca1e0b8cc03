// BeanstalkJobs against a real beanstalkd on 127.0.0.1 (started and stopped here by PID) and
// against scripted servers that answer wrongly, slowly or endlessly.
#include "queue/beanstalk.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/posix_file.hpp"
#include "common/thread_annotations.hpp"
#include "support/capture_sink.hpp"

// The process environment, passed to posix_spawnp so that beanstalkd runs with the test's own
// environment.
extern char** environ;

namespace tb::queue {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The zeroed address leaves port 0, so the kernel picks a free port, which getsockname reads back
// into port. A bind or listen failure is recorded as a test failure, but the descriptor is still
// returned.
UniqueFd listenLoopback(int& port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd.get(), 16) != 0) {
        ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    socklen_t len = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// The listener closes when the temporary UniqueFd goes out of scope, so the port is unused on
// return. It is then free for beanstalkd to take, or certain to refuse connections.
int freePort() {
    int port = 0;
    listenLoopback(port);
    return port;
}

// Returns an empty UniqueFd when connect fails; callers treat a negative get() as failure.
UniqueFd dial(int port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        return UniqueFd();
    }
    return fd;
}

// A plain blocking client for putting jobs and reading the server's counters.
class Client {
public:
    explicit Client(int port) : fd_(dial(port)) {}

    // Sends one command line, plus a body when hasBody is set, each ended by CRLF, then reads one
    // reply line. An "OK <n>" reply, as stats gives, is followed by n bytes and a CRLF. Those are
    // read too, so the next call starts on a fresh reply.
    std::string Call(const std::string& command, const std::string& body = {},
                     bool hasBody = false) {
        std::string out = command + "\r\n";
        if (hasBody) {
            out += body + "\r\n";
        }
        EXPECT_TRUE(WriteAll(fd_.get(), out));
        std::string line = readUntil("\r\n");
        if (line.starts_with("OK ")) {
            line += readBytes(std::stoul(line.substr(3)) + 2);
        }
        return line;
    }

    // Selects the tube with use, then puts the body with priority 0, no delay and a 60-second
    // time-to-run. It returns the server's line, such as INSERTED followed by the job id.
    std::string Put(const std::string& tube, const std::string& body) {
        EXPECT_EQ(Call("use " + tube), "USING " + tube + "\r\n");
        return Call("put 0 0 60 " + std::to_string(body.size()), body, true);
    }

    // One counter of "stats" or "stats-tube NAME".
    long Stat(const std::string& command, const std::string& key) {
        const std::string text = Call(command);
        // The leading newline anchors the key at the start of a line, so one key never matches the
        // tail of another. stol stops at the line end after the digits, and a missing key gives
        // -1.
        const std::string needle = "\n" + key + ": ";
        const auto at = text.find(needle);
        return at == std::string::npos ? -1 : std::stol(text.substr(at + needle.size()));
    }

private:
    std::string readUntil(const std::string& end) {
        while (buf_.find(end) == std::string::npos) {
            fill();
        }
        const auto at = buf_.find(end) + end.size();
        std::string out = buf_.substr(0, at);
        buf_.erase(0, at);
        return out;
    }
    std::string readBytes(std::size_t n) {
        while (buf_.size() < n) {
            fill();
        }
        std::string out = buf_.substr(0, n);
        buf_.erase(0, n);
        return out;
    }
    // A closed connection or a receive error throws, so a test whose server is gone fails instead
    // of looping in readUntil or readBytes.
    void fill() {
        char chunk[65536];
        const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
        if (n <= 0) {
            throw std::runtime_error("beanstalkd closed the connection");
        }
        buf_.append(chunk, static_cast<std::size_t>(n));
    }

    UniqueFd fd_;
    std::string buf_;
};

// beanstalkd on 127.0.0.1 and a free port, stopped by its PID.
class Beanstalkd {
public:
    // Spawns beanstalkd on a port taken from freePort, with -z set to 1048576 so that the
    // 300000-byte body below is accepted. It then waits up to 200 × 50 ms = 10 s for the port to
    // accept connections. If the spawn fails, pid_ stays -1 and Running reports false.
    Beanstalkd() : port_(freePort()) {
        const std::string port = std::to_string(port_);
        std::vector<std::string> args = {"beanstalkd", "-l", "127.0.0.1", "-p",
                                         port,         "-z", "1048576"};
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        if (::posix_spawnp(&pid_, "beanstalkd", nullptr, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
            return;
        }
        for (int i = 0; i < 200 && dial(port_).get() < 0; ++i) {
            std::this_thread::sleep_for(50ms);
        }
    }
    ~Beanstalkd() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Beanstalkd(const Beanstalkd&) = delete;
    Beanstalkd& operator=(const Beanstalkd&) = delete;

    [[nodiscard]] bool Running() const { return pid_ > 0 && dial(port_).get() >= 0; }
    [[nodiscard]] std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
    [[nodiscard]] int Port() const { return port_; }

private:
    int port_;
    pid_t pid_ = -1;
};

class BeanstalkJobsTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.Running())
            << "beanstalkd did not start: scripts/setup installs Debian's package beanstalkd";
    }

    test::ScopedLogCapture log_;
    Beanstalkd server_;
    // Members are built in declaration order, so client_ dials only after server_ has waited for
    // its port. client_ is also destroyed, and its connection closed, before the server is
    // stopped. log_ collects the lines logged by the code under test.
    Client client_{server_.Port()};
};

TEST_F(BeanstalkJobsTest, AnEmptyTubeMeansDefaultAndANamedTubeNeverTakesFromDefault) {
    ASSERT_THAT(client_.Put("default", "from default"), testing::StartsWith("INSERTED"));
    ASSERT_THAT(client_.Put("labels", "from labels"), testing::StartsWith("INSERTED"));

    // A named tube reserves only from that tube. Its second Get waits out the server's timeout and
    // returns "" with one log line, while default still holds a job. An empty name reads default,
    // and each taken job is deleted, giving two deletes.
    BeanstalkJobs named(server_.Endpoint(), "labels");
    EXPECT_EQ(named.Get({}), "from labels");
    EXPECT_EQ(named.Get({}), "");  // "default" still holds a job
    EXPECT_THAT(log_->Messages(), ElementsAre("reserve-with-timeout: timeout"));
    EXPECT_EQ(client_.Stat("stats-tube default", "current-jobs-ready"), 1);

    BeanstalkJobs plain(server_.Endpoint(), "");
    EXPECT_EQ(plain.Get({}), "from default");
    EXPECT_EQ(client_.Stat("stats", "current-jobs-ready"), 0);
    EXPECT_EQ(client_.Stat("stats", "cmd-delete"), 2);
}

// 300000 bytes cycling through all 256 values, since 7 shares no factor with 256. They are
// followed by CRLFs and text shaped like a reply header, so the body must be read by its size. The
// tube default needs no watch, so cmd-watch does not grow.
TEST_F(BeanstalkJobsTest, BodyComesBackByteForByteAndIsDeleted) {
    std::string body;
    for (int i = 0; i < 300000; ++i) {
        body += static_cast<char>(i * 7 % 256);
    }
    body += "\r\n\r\nRESERVED 1 2\r\n";
    ASSERT_THAT(client_.Put("default", body), testing::StartsWith("INSERTED"));
    const long watchesBefore = client_.Stat("stats", "cmd-watch");
    BeanstalkJobs jobs(server_.Endpoint(), "default");  // the initial tube: nothing to watch
    EXPECT_EQ(jobs.Get({}), body);
    EXPECT_EQ(client_.Stat("stats", "cmd-watch"), watchesBefore);
    EXPECT_EQ(client_.Stat("stats", "cmd-delete"), 1);
    EXPECT_EQ(client_.Stat("stats", "current-jobs-ready"), 0);
    EXPECT_THAT(log_->Messages(), IsEmpty());
}

// Each bad name costs one connection, since total-connections grows by one, but no watch or
// reserve is sent. current-connections back at 1 means only client_ is still connected. Each name
// gives one log line, with checkTubeName's message.
TEST_F(BeanstalkJobsTest, ABadTubeNameNeverReachesTheServer) {
    for (const std::string& tube : {std::string(200, 't'), std::string("with blank")}) {
        const long connections = client_.Stat("stats", "total-connections");
        BeanstalkJobs jobs(server_.Endpoint(), tube);
        EXPECT_EQ(jobs.Get({}), "");
        EXPECT_EQ(client_.Stat("stats", "total-connections"), connections + 1);
        EXPECT_EQ(client_.Stat("stats", "current-connections"), 1);  // ours is closed again
    }
    EXPECT_EQ(client_.Stat("stats", "cmd-watch"), 0);
    EXPECT_EQ(client_.Stat("stats", "cmd-reserve-with-timeout"), 0);
    ASSERT_EQ(log_->Messages().size(), 2U);
    EXPECT_THAT(log_->Messages()[0], testing::StartsWith("tube name longer than 199 bytes: ttt"));
    EXPECT_EQ(log_->Messages()[1],
              "tube name with a character other than letters, digits and -+/;.$_(): with blank");
}

// Two pollers, each with its own connection, share 60 jobs. The multiset keeps duplicates, so a
// job handed out twice shows a count of 2. Whichever poller sees all 60 requests the stop, which
// also ends the other's waiting Get. The jthreads join at the end of the block.
TEST_F(BeanstalkJobsTest, CompetingPollersTakeEachJobOnce) {
    constexpr int kJobs = 60;
    for (int i = 0; i < kJobs; ++i) {
        ASSERT_THAT(client_.Put("labels", "job " + std::to_string(i)),
                    testing::StartsWith("INSERTED"));
    }
    Mutex mu;
    std::multiset<std::string> taken;  // guarded by mu, shared by the two pollers
    std::stop_source done;
    {
        std::vector<std::jthread> pollers;
        for (int p = 0; p < 2; ++p) {
            pollers.emplace_back([&] {
                BeanstalkJobs jobs(server_.Endpoint(), "labels");
                while (!done.stop_requested()) {
                    std::string m = jobs.Get(done.get_token());
                    // The lock is taken even for an empty result, so the size check and
                    // request_stop always happen under mu.
                    MutexLock lock(mu);
                    if (!m.empty()) {
                        taken.insert(m);
                    }
                    if (taken.size() == kJobs) {
                        done.request_stop();
                    }
                }
            });
        }
    }
    ASSERT_EQ(taken.size(), static_cast<std::size_t>(kJobs));
    for (int i = 0; i < kJobs; ++i) {
        EXPECT_EQ(taken.count("job " + std::to_string(i)), 1U) << i;
    }
}

TEST_F(BeanstalkJobsTest, AStopEndsTheReserveWaitWithoutALine) {
    BeanstalkJobs jobs(server_.Endpoint(), "");
    std::stop_source stop;
    std::jthread stopper([&] {
        // Polls the server's current-waiting counter until Get is blocked in its reserve, so the
        // stop arrives during the wait rather than before it.
        while (client_.Stat("stats", "current-waiting") < 1) {
            std::this_thread::sleep_for(10ms);
        }
        stop.request_stop();
    });
    EXPECT_EQ(jobs.Get(stop.get_token()), "");
    stopper.join();
    EXPECT_THAT(log_->Messages(), IsEmpty());  // no timeout: the wait ended before the server's
}

// Each failure, whether a missing port or a refused connection, gives an empty result and exactly
// one log line of the form "connect <endpoint>: <reason>". closed is a port freePort has already
// released, so connecting to it is refused.
TEST(BeanstalkJobsConnectTest, EveryConnectionFailureIsOneLine) {
    test::ScopedLogCapture log;
    const int closed = freePort();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"127.0.0.1", "connect 127.0.0.1: missing port in address"},
        {"", "connect : missing port in address"},
        {"127.0.0.1:" + std::to_string(closed),
         "connect 127.0.0.1:" + std::to_string(closed) + ": connection refused"},
    };
    for (const auto& [endpoint, line] : cases) {
        BeanstalkJobs jobs(endpoint, "");
        EXPECT_EQ(jobs.Get({}), "");
    }
    std::vector<std::string> want;
    for (const auto& c : cases) {
        want.push_back(c.second);
    }
    EXPECT_EQ(log->Messages(), want);
}

// A server that answers each command line with the next scripted reply and closes after the
// last; an empty reply means silence until the client gives up.
class ScriptedServer {
public:
    // port_ is declared first and set to 0 before listenLoopback writes the chosen port into it.
    // thread_ is declared last, so it starts only once the listener and commands_ exist. It is
    // also joined first on destruction, before the listener closes.
    explicit ScriptedServer(std::vector<std::string> replies)
        : listener_(listenLoopback(port_)), thread_([this, r = std::move(replies)] { serve(r); }) {}

    [[nodiscard]] std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
    // Joining the thread makes commands_ complete before it is read. Call it once, after the
    // client is done, because a second join throws.
    std::vector<std::string> Commands() {
        thread_.join();
        return commands_;
    }

private:
    // Accepts a single connection. For each scripted reply it reads one CRLF-ended command,
    // records it without the CRLF and sends the reply. An empty reply drains input until the
    // client closes, so the client must give up on its own. Returning closes the connection
    // through conn's destructor.
    void serve(const std::vector<std::string>& replies) {
        UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        std::string buf;
        for (const auto& reply : replies) {
            std::size_t eol;
            while ((eol = buf.find("\r\n")) == std::string::npos) {
                char chunk[4096];
                const ssize_t n = ::recv(conn.get(), chunk, sizeof chunk, 0);
                if (n <= 0) {
                    return;
                }
                buf.append(chunk, static_cast<std::size_t>(n));
            }
            commands_.push_back(buf.substr(0, eol));
            buf.erase(0, eol + 2);
            if (reply.empty()) {
                char sink[4096];
                while (::recv(conn.get(), sink, sizeof sink, 0) > 0) {
                }
                return;
            }
            // A peer that has hung up makes this fail; that is the client's business.
            (void)::send(conn.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
        }
        // The script is over: the connection closes.
    }

    int port_ = 0;
    UniqueFd listener_;
    std::vector<std::string> commands_;
    std::jthread thread_;
};

struct ServerCase {
    std::string Name;
    std::vector<std::string> Replies;  // to watch, ignore (tube "labels"), reserve, delete
    std::string Result;
    std::string LogLine;
};

void PrintTo(const ServerCase& c, std::ostream* os) { *os << c.Name; }

class MisbehavingServerTest : public testing::TestWithParam<ServerCase> {};

// Each case must end Get with its result and exactly one log line, or none for WellBehaved. The
// first command must always be the watch of labels.
TEST_P(MisbehavingServerTest, OneLineAndNothingHangs) {
    const ServerCase& c = GetParam();
    test::ScopedLogCapture log;
    ScriptedServer server(c.Replies);
    BeanstalkJobs jobs(server.Endpoint(), "labels");
    EXPECT_EQ(jobs.Get({}), c.Result);
    if (c.LogLine.empty()) {
        EXPECT_THAT(log->Messages(), IsEmpty());
    } else {
        EXPECT_THAT(log->Messages(), ElementsAre(c.LogLine));
    }
    const auto commands = server.Commands();
    ASSERT_GE(commands.size(), 1U);
    EXPECT_EQ(commands[0], "watch labels");
}

// kW answers "watch labels" with two tubes watched, counting default; kI answers "ignore default",
// leaving one.
const std::string kW = "WATCHING 2\r\n";
const std::string kI = "WATCHING 1\r\n";

// A line of 1 << 20 bytes without CRLF stops at the 256-byte line cap, and a job size past
// 67108864 is refused from its header. A script that ends mid-body reads as the server closing. A
// refused delete returns "" even though the body was read. Silence after the reserve ends after
// the 8 seconds named in the log line.
INSTANTIATE_TEST_SUITE_P(
    Cases, MisbehavingServerTest,
    testing::Values(
        ServerCase{"WellBehaved", {kW, kI, "RESERVED 7 3\r\nabc\r\n", "DELETED\r\n"}, "abc", ""},
        ServerCase{"WatchRefused", {"BAD_FORMAT\r\n"}, "", "watch: bad format"},
        ServerCase{"IgnoreRefused", {kW, "NOT_IGNORED\r\n"}, "", "ignore: not ignored"},
        ServerCase{"DeadlineSoon",
                   {kW, kI, "DEADLINE_SOON\r\n"},
                   "",
                   "reserve-with-timeout: deadline soon"},
        ServerCase{"UnknownAnswer",
                   {kW, kI, "HELLO there\r\n"},
                   "",
                   "reserve-with-timeout: unexpected reply \"HELLO there\""},
        ServerCase{"EndlessLine",
                   {kW, kI, std::string(1 << 20, 'A')},
                   "",
                   "reserve-with-timeout: malformed reply: reply line longer than 256 bytes"},
        ServerCase{"HugeJob",
                   {kW, kI, "RESERVED 1 999999999999\r\n"},
                   "",
                   "reserve-with-timeout: malformed reply: job of 999999999999 bytes is larger "
                   "than the 67108864-byte limit"},
        ServerCase{"ClosedMidBody",
                   {kW, kI, "RESERVED 1 10\r\nabc"},
                   "",
                   "reserve-with-timeout: connection closed by the server"},
        ServerCase{"DeleteRefused",
                   {kW, kI, "RESERVED 7 3\r\nabc\r\n", "NOT_FOUND\r\n"},
                   "",
                   "delete: not found"},
        ServerCase{"SilentAfterReserve",
                   {kW, kI, ""},
                   "",
                   "reserve-with-timeout: no answer within 8 seconds"}),
    [](const testing::TestParamInfo<ServerCase>& p) { return p.param.Name; });

}  // namespace
}  // namespace tb::queue
