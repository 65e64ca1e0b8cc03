// The whole front end in this process: it starts, serves, opens the browser through the injected
// runner, and stops on request with every thread joined, while a client still holds a
// keep-alive connection.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "support/capture_sink.hpp"
#include "support/recording_runner.hpp"
#include "webserver/webserver.hpp"

namespace tb::webserver {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

std::uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// A connected client, or -1 while nothing listens yet.
int connectTo(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A client once the server listens; -1 when it never does.
int connectWhenListening(std::uint16_t port) {
    for (int i = 0; i < 200; ++i) {
        if (const int fd = connectTo(port); fd >= 0) {
            return fd;
        }
        std::this_thread::sleep_for(10ms);
    }
    return -1;
}

std::string exchange(int fd, const std::string& request) {
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n <= 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

TEST(RunTest, ServesUntilStoppedThenJoinsEverything) {
    configuration::Config config;
    config.Host = "127.0.0.1";
    config.SetPort(std::to_string(freePort()));
    config.OpenBrowser = true;
    config.FillDefaults();
    std::atomic<std::int64_t> labels{5};
    test::RecordingRunner runner;
    std::optional<RunEnd> end;

    std::jthread server([&](std::stop_token stop) {
        end = webserver::Run(config, "1.2.3", labels, runner, std::move(stop));
    });
    const auto port = static_cast<std::uint16_t>(std::stoi(config.Port()));
    const int client = connectWhenListening(port);
    ASSERT_GE(client, 0);
    EXPECT_THAT(exchange(client, "GET /info HTTP/1.1\r\nHost: x\r\n\r\n"),
                HasSubstr("\"application\": \"Tallowbird Print Server\""));
    EXPECT_EQ(labels.load(), 0);  // a run counts from zero

    server.request_stop();
    server.join();
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->ExitStatus, 0);
    EXPECT_TRUE(end->Drained);
    EXPECT_EQ(exchange(client, "GET /info HTTP/1.1\r\nHost: x\r\n\r\n"), "");
    ::close(client);
    EXPECT_EQ(connectTo(port), -1);

    // The browser opener has finished too, through the injected runner.
    const auto calls = runner.Calls();
    ASSERT_EQ(calls.size(), 1U);
    EXPECT_THAT(calls[0].Args, ElementsAre("http://127.0.0.1:" + config.Port()));
}

// Configured ports that name no port take the fallback; the banner and the browser get the port
// really bound. A port written with a leading zero is that port.
TEST(RunTest, APortThatIsNoPortTakesTheFallback) {
    const std::string free = std::to_string(freePort());
    struct Case {
        std::string Port;
        bool Fallback;
    };
    for (const Case& c :
         {Case{"99999", true}, Case{"65536", true}, Case{"0", true}, Case{"-1", true},
          Case{"http", true}, Case{" 80", true}, Case{"", true}, Case{"0" + free, false}}) {
        configuration::Config config;
        config.Host = "127.0.0.1";
        config.SetPort(c.Port);
        config.OpenBrowser = true;
        config.FillDefaults();
        config.SetPort(c.Port);
        std::atomic<std::int64_t> labels{0};
        test::RecordingRunner runner;
        test::ScopedLogCapture cap;
        ::testing::internal::CaptureStdout();
        {
            std::jthread server([&](std::stop_token stop) {
                (void)webserver::Run(config, "1.2.3", labels, runner, std::move(stop));
            });
            for (int i = 0; i < 500 && config.Port() == c.Port; ++i) {
                std::this_thread::sleep_for(10ms);
            }
            ASSERT_NE(config.Port(), c.Port) << c.Port;
            const int client = connectTo(static_cast<std::uint16_t>(std::stoi(config.Port())));
            EXPECT_GE(client, 0) << c.Port;
            ::close(client);
        }
        const std::string out = ::testing::internal::GetCapturedStdout();
        const std::string url = "http://127.0.0.1:" + config.Port();
        EXPECT_THAT(out, HasSubstr("at:\n  " + url + "\n")) << c.Port;
        if (c.Fallback) {
            EXPECT_THAT(cap->Messages(),
                        ::testing::Contains("Unable to bind to configured port, using random port"))
                << c.Port;
        } else {
            EXPECT_EQ(config.Port(), free);
        }
        const auto calls = runner.Calls();
        ASSERT_EQ(calls.size(), 1U) << c.Port;
        EXPECT_THAT(calls[0].Args, ElementsAre(url)) << c.Port;
    }
}

// Browsers open connections ahead of their requests; stopping does not wait for those.
TEST(RunTest, StopsWithoutWaitingForConnectionsThatSentNothing) {
    configuration::Config config;
    config.Host = "127.0.0.1";
    config.SetPort(std::to_string(freePort()));
    config.FillDefaults();
    std::atomic<std::int64_t> labels{0};
    test::RecordingRunner runner;
    std::optional<RunEnd> end;

    std::jthread server([&](std::stop_token stop) {
        end = webserver::Run(config, "1.2.3", labels, runner, std::move(stop));
    });
    const auto port = static_cast<std::uint16_t>(std::stoi(config.Port()));
    const int silent = connectWhenListening(port);
    ASSERT_GE(silent, 0);
    // A second connection that has been served makes sure the first one was accepted.
    const int served = connectTo(port);
    EXPECT_THAT(exchange(served, "GET /info HTTP/1.1\r\nHost: x\r\n\r\n"),
                HasSubstr("Tallowbird Print Server"));

    server.request_stop();
    server.join();
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->Drained) << "the silent connection was ended, not waited for";
    ::close(silent);
    ::close(served);
}

}  // namespace
}  // namespace tb::webserver
