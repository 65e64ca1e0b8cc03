// The connection layer over real loopback sockets, with limits small enough to reach: silent and
// idle clients are let go, oversize bodies refused, and a slow request holds up nobody else.
#include "webserver/http_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <latch>
#include <optional>
#include <string>
#include <thread>

#include "common/result.hpp"

namespace tb::webserver {
namespace {

using namespace std::chrono_literals;

// Replies "<target> <body size>", so a test can tell which request was answered and how many body
// bytes arrived after decoding. A /block request parks in Serve until Release is counted down.
// Both latches start at 1, so each fixture gets one hold-and-release: after Release opens, every
// later /block passes straight through.
class ScriptedHandler final : public RequestHandler {
public:
    // Opened by a single count_down; from then on, every waiting and every later /block request
    // goes on.
    std::latch Release{1};
    // Tests wait on this before acting, so the connection is known to be inside the handler and no
    // longer reading the request.
    std::latch Entered{1};  // a /block request has reached the handler

    // Buffers every chunk and gives the joined body to the request on Finish, so Body.size() is
    // the total the server delivered.
    class Whole final : public BodyReader {
    public:
        Status Append(std::string_view chunk) override {
            body_.append(chunk);
            return {};
        }
        Status Finish(Request& req) override {
            req.Body = std::move(body_);
            return {};
        }

    private:
        std::string body_;
    };

    // A fresh reader for each request, so requests on one keep-alive connection never share a body
    // buffer.
    std::unique_ptr<BodyReader> OpenBody(const Request& /*req*/) override {
        return std::make_unique<Whole>();
    }
    // For example, GET /a with no body is answered "/a 0", and a 1000-byte POST to /x is answered
    // "/x 1000".
    void Serve(Request& req, Response& res) override {
        if (req.Target == "/block") {
            Entered.count_down();
            Release.wait();
        }
        res.Header().Set("Content-Type", "text/plain");
        res.Write(req.Target + " " + std::to_string(req.Body.size()));
    }
};

// A blocking client socket; every read gives up after 20 s so a fault cannot hang the test.
class Client {
public:
    // EXPECT rather than ASSERT, so a failed connect is recorded but the object is still built and
    // its descriptor still closed.
    explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        // 20 seconds and 0 microseconds; a recv that waits longer fails, which Receive reports as
        // "".
        timeval tv{20, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    ~Client() { ::close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void Send(std::string_view s) const {
        // MSG_NOSIGNAL turns a write to a connection the server already closed into an error
        // instead of a SIGPIPE that would end the test process. The ASSERT requires the whole
        // string to go out in one call.
        ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
    }
    // One reply's worth of bytes, or "" when the server closed the connection.
    [[nodiscard]] std::string Receive() const {
        char buf[4096];
        // A single recv of at most 4096 bytes. A longer reply, or one split across segments,
        // arrives only in part, which is why tests search the result for substrings.
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        // Both an orderly close (0) and an error or timeout (-1) come back as "".
        return n <= 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
    }

    // Lets the trickle thread write to the same socket while the test thread blocks in Receive.
    [[nodiscard]] int Fd() const { return fd_; }

private:
    int fd_;
};

class HttpServerTest : public ::testing::Test {
protected:
    // Port "0" lets the system pick a free port, which is then read back for the clients. Serve
    // runs on its own thread until Close, and its Status is kept in served_. An ASSERT failure
    // here returns only from start, not from the test.
    void start(ServerLimits limits) {
        auto listener = Listener::Open("127.0.0.1", "0");
        ASSERT_TRUE(listener.has_value()) << listener.error().Message;
        port_ = (*listener)->Port();
        listener_ = std::move(*listener);
        serving_ =
            std::thread([this, limits] { served_ = listener_->Serve(handler_, limits, nullptr); });
    }
    // Stops serving and waits for every connection; the test's clients are gone by then.
    void TearDown() override {
        // Skipped when start never ran, and when a test has already drained the listener and reset
        // it.
        if (listener_) {
            // Close has to come first, since join waits for the Serve call on that thread to
            // return.
            listener_->Close();
            serving_.join();
            EXPECT_TRUE(served_.has_value());
            // True once every connection has finished within 5 seconds.
            EXPECT_TRUE(listener_->Drain(std::chrono::steady_clock::now() + 5s));
        }
    }

    // Shared with the server, so tests can drive its latches directly.
    std::shared_ptr<ScriptedHandler> handler_ = std::make_shared<ScriptedHandler>();
    std::uint16_t port_ = 0;
    std::unique_ptr<Listener> listener_;
    std::thread serving_;
    Status served_;
};

// rfind(prefix, 0) == 0 is a starts-with test. Three rounds on one socket show the connection
// staying open between replies.
TEST_F(HttpServerTest, KeepAliveServesRequestsInTurn) {
    start({});
    Client c(port_);
    for (int i = 0; i < 3; ++i) {
        c.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
        const std::string reply = c.Receive();
        EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0U) << reply;
        EXPECT_NE(reply.find("\r\n\r\n/a 0"), std::string::npos) << reply;
    }
}

// With HeaderTimeout at 200ms, both a client that sends nothing and one that stops partway through
// a header line are closed, which Receive reports as "".
TEST_F(HttpServerTest, ClientThatSendsNoHeadersIsLetGo) {
    ServerLimits limits;
    limits.HeaderTimeout = 200ms;
    start(limits);
    Client silent(port_);
    EXPECT_EQ(silent.Receive(), "");
    Client partial(port_);
    partial.Send("GET / HTTP/1.1\r\nHost:");
    EXPECT_EQ(partial.Receive(), "");
}

// The first Receive gets the reply. The second sees the close once the connection has sat idle for
// 200ms.
TEST_F(HttpServerTest, IdleKeepAliveConnectionIsClosed) {
    ServerLimits limits;
    limits.IdleTimeout = 200ms;
    start(limits);
    Client c(port_);
    c.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(c.Receive(), "");
    EXPECT_EQ(c.Receive(), "");
}

// The cap is 1000 bytes. A declared Content-Length of 1001 is refused from the headers alone, a
// chunked body is refused once its decoded total passes 1000, and exactly 1000 bytes is served.
TEST_F(HttpServerTest, BodiesOverTheCapAre413) {
    ServerLimits limits;
    limits.MaxBodyBytes = 1000;
    start(limits);
    Client announced(port_);
    announced.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n");
    EXPECT_EQ(announced.Receive().rfind("HTTP/1.1 413 ", 0), 0U);

    Client chunked(port_);
    chunked.Send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    // 3e8 is the chunked size line in hex, 1000 bytes, which fills the cap exactly.
    chunked.Send("3e8\r\n" + std::string(1000, 'a') + "\r\n");
    // One more 1-byte chunk brings the total to 1001, followed by the terminating zero-size chunk.
    chunked.Send("1\r\nb\r\n0\r\n\r\n");
    EXPECT_EQ(chunked.Receive().rfind("HTTP/1.1 413 ", 0), 0U);

    Client atCap(port_);
    atCap.Send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" +
               std::string(1000, 'a'));
    EXPECT_NE(atCap.Receive().find("/x 1000"), std::string::npos);
}

TEST_F(HttpServerTest, ExpectContinueGetsAnInterimReply) {
    start({});
    Client c(port_);
    // The client sends only headers and waits. The body goes out only after the interim 100 reply,
    // which the server has to send without being prompted.
    c.Send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(c.Receive().rfind("HTTP/1.1 100 Continue\r\n", 0), 0U);
    c.Send("abc");
    EXPECT_NE(c.Receive().find("/x 3"), std::string::npos);
}

// Sends `body` in pieces of `piece` bytes, `gap` apart, as long as the server takes them.
void trickle(int fd, std::string_view body, std::size_t piece, std::chrono::milliseconds gap) {
    // It sleeps before every piece, the first one included, so the first byte already comes `gap`
    // after the headers.
    for (std::size_t i = 0; i < body.size(); i += piece) {
        std::this_thread::sleep_for(gap);
        const auto part = body.substr(i, piece);
        // Once the server has dropped a slow body, send fails (no SIGPIPE, thanks to MSG_NOSIGNAL)
        // and the trickle stops.
        if (::send(fd, part.data(), part.size(), MSG_NOSIGNAL) < 0) {
            return;
        }
    }
}

// The rate applies after a 200ms grace. Case one sends 1 byte per 100ms, about 10 bytes a second,
// below the 100 minimum, so it is cut before all 20 bytes arrive. Case two sends 200 bytes per
// 100ms, about 2000 a second, so its 1000 bytes finish in five pieces and are answered.
TEST_F(HttpServerTest, ABodyMustKeepUpTheMinimumRateAfterItsGrace) {
    ServerLimits limits;
    limits.BodyGrace = 200ms;
    limits.MinBodyRate = 100;  // bytes per second
    start(limits);
    struct Case {
        std::string Name;
        std::size_t Size;
        std::size_t Piece;
        std::chrono::milliseconds Gap;
        bool Served;
    };
    for (const Case& c : {Case{"trickle of 10 bytes a second", 20, 1, 100ms, false},
                          Case{"steady 2000 bytes a second", 1000, 200, 100ms, true}}) {
        Client client(port_);
        client.Send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(c.Size) +
                    "\r\n\r\n");
        // The body goes out from a second thread, so this thread can block in Receive at the same
        // time.
        std::thread sender(trickle, client.Fd(), std::string(c.Size, 'b'), c.Piece, c.Gap);
        const std::string reply = client.Receive();
        // Joined only after the reply or close. By then trickle has either run out of bytes or hit
        // a send error.
        sender.join();
        EXPECT_EQ(reply.find("/x " + std::to_string(c.Size)) != std::string::npos, c.Served)
            << c.Name << ": " << reply;
    }
}

// Three slots: two idle keep-alive connections and one busy with a request. A new client takes
// the place of the one idle longest; the other idle one and the busy one are left alone.
TEST_F(HttpServerTest, AtTheCapTheLongestIdleConnectionMakesRoom) {
    // Slots fill in this order: oldest, idle, busy. The 50ms pause makes oldest's idle time
    // clearly the longer of the two idle connections.
    ServerLimits limits;
    limits.MaxConnections = 3;
    start(limits);
    Client oldest(port_);
    oldest.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(oldest.Receive(), "");
    std::this_thread::sleep_for(50ms);
    Client idle(port_);
    idle.Send("GET /b HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(idle.Receive(), "");
    Client busy(port_);
    busy.Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
    // The newcomer must arrive while busy is inside the handler, not while it is still being read.
    handler_->Entered.wait();

    Client newcomer(port_);
    newcomer.Send("GET /new HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(newcomer.Receive().find("/new 0"), std::string::npos);
    // Shows that the eviction took the longest-idle connection.
    EXPECT_EQ(oldest.Receive(), "");
    idle.Send("GET /again HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(idle.Receive().find("/again 0"), std::string::npos);
    // Lets busy's request finish, so its reply can be read below.
    handler_->Release.count_down();
    EXPECT_NE(busy.Receive().find("/block 0"), std::string::npos);
}

// One slot, busy: the newcomer waits rather than cutting the request, then gets the slot once
// that connection has answered and gone idle.
TEST_F(HttpServerTest, AtTheCapABusyConnectionIsNeverCut) {
    // With one slot taken by a request in progress, the newcomer can only be served after that
    // request ends.
    ServerLimits limits;
    limits.MaxConnections = 1;
    start(limits);
    Client busy(port_);
    busy.Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
    handler_->Entered.wait();
    Client newcomer(port_);
    newcomer.Send("GET /new HTTP/1.1\r\nHost: x\r\n\r\n");
    // Gives the server time in which cutting the busy connection would show. Its reply is still
    // expected to arrive intact.
    std::this_thread::sleep_for(300ms);
    handler_->Release.count_down();
    EXPECT_NE(busy.Receive().find("/block 0"), std::string::npos);
    EXPECT_NE(newcomer.Receive().find("/new 0"), std::string::npos);
    // After answering, busy went idle and gave its slot to the waiting newcomer, so its connection
    // is closed.
    EXPECT_EQ(busy.Receive(), "");
}

// The /block request stays in the handler while /fast on another connection is answered, so one
// connection's work does not hold the others.
TEST_F(HttpServerTest, SlowRequestHoldsUpNoOtherClient) {
    start({});
    Client slow(port_);
    slow.Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
    Client other(port_);
    other.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(other.Receive().find("/fast 0"), std::string::npos);
    handler_->Release.count_down();
    EXPECT_NE(slow.Receive().find("/block 0"), std::string::npos);
}

TEST_F(HttpServerTest, MalformedRequestIs400) {
    start({});
    Client c(port_);
    c.Send("NOT HTTP\r\n\r\n");
    EXPECT_EQ(c.Receive().rfind("HTTP/1.1 400 ", 0), 0U);
}

// Runs the TearDown steps in the body, so it can check the idle client right after Drain.
// Resetting listener_ then makes TearDown skip them.
TEST_F(HttpServerTest, CloseEndsWaitingConnectionsAtOnce) {
    start({});  // keep-alive connections would otherwise wait two minutes
    Client idle(port_);
    idle.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(idle.Receive().find("/a 0"), std::string::npos);

    listener_->Close();
    serving_.join();
    EXPECT_TRUE(served_.has_value());
    EXPECT_TRUE(listener_->Drain(std::chrono::steady_clock::now() + 5s));
    EXPECT_EQ(idle.Receive(), "");
    listener_.reset();  // drained already
}

// A request inside the handler keeps Drain from finishing: it fails at 50ms, but once the handler
// is released the reply still goes out before the connection is closed.
TEST_F(HttpServerTest, CloseAnswersTheRequestInProgressFirst) {
    start({});
    Client busy(port_);
    busy.Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
    handler_->Entered.wait();

    listener_->Close();
    serving_.join();
    // The serving thread has returned, yet the connection in the handler still counts, so the
    // short drain must fail.
    EXPECT_FALSE(listener_->Drain(std::chrono::steady_clock::now() + 50ms));
    handler_->Release.count_down();
    EXPECT_NE(busy.Receive().find("/block 0"), std::string::npos);
    EXPECT_TRUE(listener_->Drain(std::chrono::steady_clock::now() + 5s));
    EXPECT_EQ(busy.Receive(), "");
    listener_.reset();
}

// After an early Close, Serve still succeeds but returns at once. Drain with a deadline of now
// succeeds because no connection was ever accepted.
TEST(ListenerTest, CloseBeforeServeMakesServeReturnAtOnce) {
    auto listener = Listener::Open("127.0.0.1", "0");
    ASSERT_TRUE(listener.has_value());
    (*listener)->Close();
    EXPECT_TRUE((*listener)->Serve(std::make_shared<ScriptedHandler>(), {}, nullptr).has_value());
    EXPECT_TRUE((*listener)->Drain(std::chrono::steady_clock::now()));
}

// The error message has to name the certificate path that could not be read.
TEST(TlsContextTest, MissingFilesNameTheFile) {
    auto tls = TlsContext::Load("/nonexistent/cert.pem", "/nonexistent/key.pem");
    ASSERT_FALSE(tls.has_value());
    EXPECT_NE(tls.error().Message.find("/nonexistent/cert.pem"), std::string::npos);
}

TEST(ListenerTest, PortInUseIsAnError) {
    auto first = Listener::Open("127.0.0.1", "0");
    ASSERT_TRUE(first.has_value());
    // Binds the exact port the first listener holds, so the second Open has to fail while the
    // first is still alive.
    auto second = Listener::Open("127.0.0.1", std::to_string((*first)->Port()));
    ASSERT_FALSE(second.has_value());
    EXPECT_NE(second.error().Message.find("listen tcp 127.0.0.1:"), std::string::npos);
}

// Only plain decimal digits up to 65535 are accepted, leading zeros included. Signs, spaces, hex,
// the empty string and values past the 16-bit range are rejected, including one past the 32-bit
// range.
TEST(ListenerTest, APortIsDecimalDigitsUpTo65535) {
    struct Case {
        std::string Text;
        std::optional<std::uint16_t> Want;
    };
    for (const Case& c :
         {Case{"0", 0}, Case{"1", 1}, Case{"8080", 8080}, Case{"08080", 8080}, Case{"65535", 65535},
          Case{"65536", std::nullopt}, Case{"99999", std::nullopt},
          Case{"4294967377", std::nullopt}, Case{"-1", std::nullopt}, Case{"+80", std::nullopt},
          Case{" 80", std::nullopt}, Case{"80 ", std::nullopt}, Case{"http", std::nullopt},
          Case{"0x50", std::nullopt}, Case{"", std::nullopt}}) {
        EXPECT_EQ(ParsePort(c.Text), c.Want) << c.Text;
        if (!c.Want) {
            // Every rejected text must also make Open fail with this exact message, with the text
            // quoted as given.
            auto listener = Listener::Open("127.0.0.1", c.Text);
            ASSERT_FALSE(listener.has_value()) << c.Text;
            EXPECT_EQ(listener.error().Message,
                      "listen tcp 127.0.0.1:" + c.Text + ": invalid port");
        }
    }
}

}  // namespace
}  // namespace tb::webserver
