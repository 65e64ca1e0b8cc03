// The libcurl client against a scripted server on loopback.
#include "common/http_client.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/matchers.hpp"

namespace tb {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Accepts connections one after another; each request is read whole (headers and a
// Content-Length body) and answered with what `reply` makes of it.
class ScriptedServer {
public:
    // Leaves sin_port at zero, so bind takes a free loopback port that getsockname then reads back
    // into port_; the accept thread starts only after port_ is set, so Url is usable as soon as
    // construction returns.
    explicit ScriptedServer(std::function<std::string(const std::string&)> reply)
        : reply_(std::move(reply)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
        EXPECT_EQ(::listen(fd_, 8), 0);
        EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { loop(); });
    }
    // shutdown makes the blocked accept4 fail so loop returns; the join must come before close so
    // the descriptor is not closed under the running thread.
    ~ScriptedServer() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    [[nodiscard]] std::string Url(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // The requests seen so far; read after the exchanges are over.
    [[nodiscard]] const std::vector<std::string>& Requests() const { return requests_; }

private:
    // Serves one connection at a time until accept4 fails, which happens once the destructor shuts
    // the socket down.
    void loop() {
        for (;;) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                return;
            }
            std::string req;
            char buf[4096];
            std::size_t want = std::string::npos;
            // want stays npos until the blank line ending the headers arrives; reading also stops
            // if the client closes or errors first, and whatever arrived is recorded.
            while (want == std::string::npos || req.size() < want) {
                const ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) {
                    break;
                }
                req.append(buf, static_cast<std::size_t>(n));
                const auto end = req.find("\r\n\r\n");
                // Example: headers whose "\r\n\r\n" starts at offset 100 with "Content-Length: 7"
                // give want = 100 + 4 + 7 = 111 bytes in all.
                if (want == std::string::npos && end != std::string::npos) {
                    std::size_t body = 0;
                    // The header match is case-sensitive and looks anywhere in the text read so
                    // far; without a match the body counts as 0 bytes.
                    if (const auto cl = req.find("Content-Length: "); cl != std::string::npos) {
                        body = std::stoul(req.substr(cl + 16));
                    }
                    want = end + 4 + body;
                }
            }
            // requests_ is appended on the server thread without a lock, so tests read it only
            // after Send has returned.
            requests_.push_back(req);
            const std::string out = reply_(req);
            // An empty reply closes the connection without answering, which the timeout and cancel
            // tests use to leave the client waiting.
            if (!out.empty()) {
                static_cast<void>(::write(c, out.data(), out.size()));
            }
            ::close(c);
        }
    }

    std::function<std::string(const std::string&)> reply_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// Builds a complete reply; extra must carry its own trailing "\r\n", and Connection: close tells
// the client the socket will not be reused.
std::string response(int status, const std::string& body, const std::string& extra = "") {
    return "HTTP/1.1 " + std::to_string(status) +
           " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
           extra + "\r\n" + body;
}

TEST(CurlHttpClientTest, PostsTheBodyWithItsHeadersAndGivesAnyStatusBack) {
    ScriptedServer server([](const std::string&) { return response(503, "busy"); });
    HttpRequest req;
    req.Url = server.Url("/beat?x=1");
    req.Headers = {{"Content-Type", "application/json"}, {"X-Empty", ""}};
    // Seven bytes with a NUL inside, to check the body is sent by its length and not cut at the
    // NUL.
    req.Body = std::string("{\"a\":\0}", 7);

    auto reply = CurlHttpClient().Send(req);
    ASSERT_THAT(reply, IsOk());
    EXPECT_EQ(reply->Status, 503);
    EXPECT_EQ(reply->Body, "busy");
    ASSERT_EQ(server.Requests().size(), 1U);
    const std::string& seen = server.Requests()[0];
    EXPECT_THAT(seen, StartsWith("POST /beat?x=1 HTTP/1.1\r\n"));
    EXPECT_THAT(seen, HasSubstr("\r\nContent-Type: application/json\r\n"));
    // A header with an empty value must still go out, as a bare "X-Empty:".
    EXPECT_THAT(seen, HasSubstr("\r\nX-Empty:\r\n"));
    EXPECT_EQ(seen.substr(seen.size() - 7), std::string("{\"a\":\0}", 7));
}

// The same request is sent twice: without FollowRedirects the 302 itself comes back; with it, the
// follow-up to /new arrives as a GET.
TEST(CurlHttpClientTest, FollowsRedirectsOnlyWhenAskedAndTurnsPostIntoGet) {
    ScriptedServer server([](const std::string& req) {
        return req.starts_with("POST /old") ? response(302, "", "Location: /new\r\n")
                                            : response(200, "landed");
    });
    HttpRequest req;
    req.Url = server.Url("/old");
    req.Body = "x";
    auto stays = CurlHttpClient().Send(req);
    ASSERT_THAT(stays, IsOk());
    EXPECT_EQ(stays->Status, 302);

    req.FollowRedirects = true;
    auto followed = CurlHttpClient().Send(req);
    ASSERT_THAT(followed, IsOk());
    EXPECT_EQ(followed->Status, 200);
    EXPECT_EQ(followed->Body, "landed");
    EXPECT_THAT(server.Requests().back(), StartsWith("GET /new HTTP/1.1\r\n"));
}

TEST(CurlHttpClientTest, FailedExchangesAreErrorsThatSayWhy) {
    // A 5000-byte body against a 4096-byte cap must fail with the cap named in the message.
    ScriptedServer big([](const std::string&) { return response(200, std::string(5000, 'b')); });
    HttpRequest capped;
    capped.Url = big.Url();
    capped.MaxReplyBytes = 4096;
    auto over = CurlHttpClient().Send(capped);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().Message, "http: reply larger than 4096 bytes");

    // The server sleeps 1500 ms against a 300 ms total timeout; its destructor still waits out the
    // sleep when the test ends.
    ScriptedServer silent([](const std::string&) {
        std::this_thread::sleep_for(1500ms);
        return std::string();
    });
    HttpRequest slow;
    slow.Url = silent.Url();
    slow.TotalTimeout = 300ms;
    auto timedOut = CurlHttpClient().Send(slow);
    ASSERT_FALSE(timedOut);
    EXPECT_THAT(timedOut.error().Message, HasSubstr("timed out"));

    // A file URL must not succeed; only the failure is checked, not its message.
    HttpRequest other;
    other.Url = "file:///etc/passwd";
    EXPECT_FALSE(CurlHttpClient().Send(other));
}

TEST(CurlHttpClientTest, CancelEndsAWaitingExchange) {
    ScriptedServer silent([](const std::string&) {
        std::this_thread::sleep_for(2s);
        return std::string();
    });
    // The flag is raised from another thread after 200 ms, while the server would stay silent for
    // 2 s.
    std::atomic<bool> cancel{false};
    HttpRequest req;
    req.Url = silent.Url();
    req.Cancel = &cancel;
    std::thread stopper([&cancel] {
        std::this_thread::sleep_for(200ms);
        cancel = true;
    });
    auto reply = CurlHttpClient().Send(req);
    stopper.join();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().Message, "http: cancelled");
}

TEST(CheckUrlTest, TakesAbsoluteUrlsOfAnySchemeAndSaysWhyNot) {
    for (const char* ok : {"http://127.0.0.1:8080/heartbeat", "https://central.test/b?x=1#f",
                           "ftp://127.0.0.1/beat"}) {
        EXPECT_THAT(CheckUrl(ok), IsOk()) << ok;
    }
    struct Bad {
        std::string Url;
        std::string Why;
    };
    // Each rejected URL is paired with the exact message CheckUrl must give.
    for (const Bad& bad : std::vector<Bad>{
             {"http://127.0.0.1:65536/",
              "Port number was not a decimal number between 0 and 65535"},
             {"http://exa mple.test/", "Bad hostname"},
             {std::string("http://a.test/\0.evil.test/", 26), "Malformed input to a URL function"},
             {"", "Bad scheme"}}) {
        auto r = CheckUrl(bad.Url);
        ASSERT_FALSE(r) << bad.Url;
        EXPECT_EQ(r.error().Message, bad.Why);
    }
}

// A URL holding a NUL byte must be refused before any connection is made, so the server records no
// request.
TEST(CurlHttpClientTest, AUrlWithANulIsRefusedNotCut) {
    ScriptedServer server([](const std::string&) { return response(200, "reached"); });
    HttpRequest req;
    req.Url = server.Url("/") + std::string(1, '\0') + "more";
    auto reply = CurlHttpClient().Send(req);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().Message, "http: URL holds a NUL byte");
    EXPECT_THAT(server.Requests(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace tb
