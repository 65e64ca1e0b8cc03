#include "webserver/http_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <exception>
#include <semaphore>
#include <thread>
#include <unordered_map>
#include <utility>

#include "common/log.hpp"
#include "common/posix_file.hpp"
#include "common/thread_annotations.hpp"

namespace tb::webserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

struct TlsContext::Impl {
    ssl::context Ctx{ssl::context::tls_server};
};

TlsContext::TlsContext(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsContext::~TlsContext() = default;

namespace {

constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";
constexpr const char* kTls13Ciphers =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

}  // namespace

Result<std::shared_ptr<TlsContext>> TlsContext::Load(const std::string& certFile,
                                                     const std::string& keyFile) {
    auto impl = std::make_unique<Impl>();
    error_code ec;
    impl->Ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                              ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                              ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                          ec);
    if (ec) {
        return Fail(ec.message());
    }
    // Forward-secret AEAD suites only, the client's pick among them (every one is strong).
    SSL_CTX* ctx = impl->Ctx.native_handle();
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1 ||
        SSL_CTX_set_ciphersuites(ctx, kTls13Ciphers) != 1 || SSL_CTX_set_dh_auto(ctx, 1) != 1) {
        return Fail("TLS settings refused by the library");
    }
    impl->Ctx.use_certificate_chain_file(certFile, ec);
    if (ec) {
        return Fail("open " + certFile + ": " + ec.message());
    }
    impl->Ctx.use_private_key_file(keyFile, ssl::context::pem, ec);
    if (ec) {
        return Fail("open " + keyFile + ": " + ec.message());
    }
    return std::make_shared<TlsContext>(std::move(impl));
}

namespace {

// A TCP socket whose blocking reads and writes give up at a deadline or after a spell of
// silence: Asio's own blocking calls have no timeout, so the socket is non-blocking and each wait
// is a poll() with the time left. It is a SyncReadStream and SyncWriteStream for Beast and the
// next layer of an ssl::stream.
class TimedSocket {
public:
    using executor_type = tcp::socket::executor_type;
    using lowest_layer_type = tcp::socket::lowest_layer_type;

    explicit TimedSocket(tcp::socket socket) : socket_(std::move(socket)) {
        error_code ec;
        socket_.non_blocking(true, ec);
        socket_.set_option(tcp::no_delay(true), ec);
    }

    lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }
    [[nodiscard]] const lowest_layer_type& lowest_layer() const { return socket_.lowest_layer(); }
    executor_type get_executor() { return socket_.get_executor(); }

    // Each wait ends at `deadline` and after `silence` without progress, whichever comes first.
    void Limit(Clock::time_point deadline, std::chrono::milliseconds silence) {
        deadline_ = deadline;
        silence_ = silence;
        minRate_ = 0;
    }
    // From now on, besides the silence limit, the bytes read must keep up with `bytesPerSecond`
    // on average once `grace` is over: a trickle that never falls silent still ends.
    void LimitRate(std::chrono::milliseconds silence, std::chrono::milliseconds grace,
                   std::uint64_t bytesPerSecond) {
        Limit(silence);
        rateStart_ = Clock::now() + grace;
        minRate_ = bytesPerSecond;
        counted_ = 0;
    }
    void Limit(std::chrono::milliseconds silence) { Limit(Clock::time_point::max(), silence); }

    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, error_code& ec) {
        for (;;) {
            const std::size_t n = socket_.read_some(buffers, ec);
            if (ec != asio::error::would_block && ec != asio::error::try_again) {
                counted_ += n;
                return n;
            }
            if (!wait(POLLIN, ec)) {
                return 0;
            }
        }
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers) {
        error_code ec;
        const std::size_t n = read_some(buffers, ec);
        if (ec) {
            throw boost::system::system_error(ec);
        }
        return n;
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers, error_code& ec) {
        for (;;) {
            const std::size_t n = socket_.write_some(buffers, ec);
            if (ec != asio::error::would_block && ec != asio::error::try_again) {
                return n;
            }
            if (!wait(POLLOUT, ec)) {
                return 0;
            }
        }
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers) {
        error_code ec;
        const std::size_t n = write_some(buffers, ec);
        if (ec) {
            throw boost::system::system_error(ec);
        }
        return n;
    }

    void Close() {
        error_code ec;
        socket_.shutdown(tcp::socket::shutdown_both, ec);
        socket_.close(ec);
    }

private:
    // The earlier of the fixed deadline and the one the minimum rate sets for the bytes so far.
    [[nodiscard]] Clock::time_point effectiveDeadline() const {
        if (minRate_ == 0) {
            return deadline_;
        }
        const auto earned =
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                static_cast<double>(counted_) / static_cast<double>(minRate_)));
        return std::min(deadline_, rateStart_ + earned);
    }

    bool wait(short events, error_code& ec) {
        for (;;) {
            const auto now = Clock::now();
            const auto deadline = effectiveDeadline();
            if (now >= deadline) {
                ec = asio::error::timed_out;
                return false;
            }
            const auto left = std::min(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now), silence_);
            pollfd p{socket_.native_handle(), events, 0};
            const int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 1)));
            if (r > 0) {
                ec = {};
                return true;
            }
            if (r == 0) {
                ec = asio::error::timed_out;
                return false;
            }
            if (errno != EINTR) {
                ec = error_code(errno, boost::system::system_category());
                return false;
            }
        }
    }

    tcp::socket socket_;
    Clock::time_point deadline_ = Clock::time_point::max();
    std::chrono::milliseconds silence_{std::chrono::seconds(30)};
    Clock::time_point rateStart_;
    std::uint64_t minRate_ = 0;  // bytes per second; 0: no rate limit
    std::uint64_t counted_ = 0;  // bytes read since LimitRate
};

void sanitizeHeaderValue(std::string& v) {
    // A value taken from a request (a redirect target) must not end the header early.
    std::replace_if(
        v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; }, ' ');
}

Request toRequest(const http::request_parser<http::buffer_body>& parser, bool tls) {
    const auto& h = parser.get();
    Request req;
    req.Method = std::string(h.method_string());
    req.Target = std::string(h.target());
    for (const auto& f : h) {
        req.Header.Add(f.name_string(), std::string(f.value()));
    }
    req.Tls = tls;
    return req;
}

struct Simple {
    http::status Status;
    std::string_view Text;
};

// Replies the connection layer makes itself, before any handler runs; the connection closes.
template <class Stream>
void writeSimple(Stream& stream, unsigned version, Simple s) {
    http::response<http::string_body> res{s.Status, version};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::connection, "close");
    res.body() = std::string(s.Text);
    res.prepare_payload();
    error_code ec;
    http::write(stream, res, ec);
}

template <class Stream>
bool writeResponse(Stream& stream, Response& res, const Request& req, unsigned version,
                   bool keepAlive) {
    res.Finish();
    http::response<http::string_body> out;
    out.version(version);
    out.result(res.Status());
    for (const auto& [name, value] : res.SentHeader().All()) {
        std::string v = value;
        sanitizeHeaderValue(v);
        out.insert(name, v);
    }
    out.keep_alive(keepAlive);
    const bool head = req.Method == "HEAD";
    const unsigned status = res.Status();
    if (status >= 200 && status != 204 && status != 304) {
        out.body() = res.Body();
        out.prepare_payload();
    }
    error_code ec;
    if (head) {
        http::response_serializer<http::string_body> sr{out};
        http::write_header(stream, sr, ec);
    } else {
        http::write(stream, out, ec);
    }
    return !ec;
}

// The open connections of one listener, so that closing it can end those that only wait for
// their next request instead of waiting out their keep-alive.
// The open connections, and since when each keep-alive one has waited for its next request.
class ConnectionRegistry {
public:
    void Add(int fd) TB_EXCLUDES(mu_) {
        MutexLock lock(mu_);
        conns_[fd] = State{};
    }
    // Before the descriptor is closed, so Close never touches a reused one.
    void Remove(int fd) TB_EXCLUDES(mu_) {
        MutexLock lock(mu_);
        conns_.erase(fd);
    }
    // False when the listener is closing: the connection ends instead of waiting.
    bool EnterIdle(int fd) TB_EXCLUDES(mu_) {
        MutexLock lock(mu_);
        if (closing_) {
            return false;
        }
        State& s = conns_[fd];
        s.Idle = true;
        s.IdleSince = Clock::now();
        return true;
    }
    // False when the connection was evicted while it waited: it ends, even if a request had
    // just begun to arrive, since its input is already shut.
    bool LeaveIdle(int fd) TB_EXCLUDES(mu_) {
        MutexLock lock(mu_);
        State& s = conns_[fd];
        s.Idle = false;
        return !s.Evicted;
    }
    // Ends the wait of the connection idle the longest, to make room for a new client; false
    // when every connection is busy with a request.
    bool EvictLongestIdle() TB_EXCLUDES(mu_) {
        MutexLock lock(mu_);
        auto oldest = conns_.end();
        for (auto it = conns_.begin(); it != conns_.end(); ++it) {
            if (it->second.Idle && !it->second.Evicted &&
                (oldest == conns_.end() || it->second.IdleSince < oldest->second.IdleSince)) {
                oldest = it;
            }
        }
        if (oldest == conns_.end()) {
            return false;
        }
        oldest->second.Evicted = true;
        ::shutdown(oldest->first, SHUT_RD);
        return true;
    }
    // A waiting connection sees the end of its input at once; the others see `closing_` when
    // they next would wait.
    void Close() TB_EXCLUDES(mu_) {
        MutexLock lock(mu_);
        closing_ = true;
        for (const auto& [fd, state] : conns_) {
            if (state.Idle) {
                ::shutdown(fd, SHUT_RD);
            }
        }
    }

private:
    struct State {
        bool Idle = false;  // waiting for the next request on a kept-alive connection
        bool Evicted = false;
        Clock::time_point IdleSince;
    };
    Mutex mu_;
    bool closing_ TB_GUARDED_BY(mu_) = false;
    std::unordered_map<int, State> conns_ TB_GUARDED_BY(mu_);  // by descriptor
};

class Connection {
public:
    Connection(RequestHandler& handler, const ServerLimits& limits, ConnectionRegistry& registry)
        : handler_(handler), limits_(limits), registry_(registry) {}

    // Serves requests on `stream` until the client leaves, a limit is hit or a reply says close.
    template <class Stream>
    void Run(Stream& stream, TimedSocket& socket, bool tls) {
        // Room for the largest allowed header block and one read beyond it.
        beast::flat_buffer buffer(limits_.MaxHeaderBytes + 65536);
        bool first = true;
        for (;;) {
            // Idle wait (keep-alive, or a browser's connection opened ahead of its first
            // request: either ends at once when the server stops), then the header deadline
            // from the first byte on.
            if (buffer.size() == 0) {
                const int fd = socket.lowest_layer().native_handle();
                if (!registry_.EnterIdle(fd)) {
                    return;
                }
                socket.Limit(first ? limits_.HeaderTimeout : limits_.IdleTimeout);
                error_code ec;
                const std::size_t n = stream.read_some(buffer.prepare(4096), ec);
                if (!registry_.LeaveIdle(fd) || ec || n == 0) {
                    return;
                }
                buffer.commit(n);
            }
            first = false;
            if (!serveOne(stream, socket, buffer, tls)) {
                return;
            }
        }
    }

private:
    template <class Stream>
    bool serveOne(Stream& stream, TimedSocket& socket, beast::flat_buffer& buffer, bool tls) {
        http::request_parser<http::buffer_body> parser;
        parser.header_limit(limits_.MaxHeaderBytes);
        parser.body_limit(limits_.MaxBodyBytes);
        socket.Limit(Clock::now() + limits_.HeaderTimeout, limits_.HeaderTimeout);
        error_code ec;
        http::read_header(stream, buffer, parser, ec);
        if (ec == http::error::body_limit) {
            writeSimple(stream, 11,
                        {http::status::payload_too_large, "413 Request Entity Too Large"});
            return false;
        }
        if (ec == http::error::header_limit) {
            writeSimple(stream, 11,
                        {http::status::request_header_fields_too_large,
                         "431 Request Header Fields Too Large"});
            return false;
        }
        if (ec == http::error::end_of_stream || ec == asio::error::eof ||
            ec == asio::error::timed_out || ec == asio::error::connection_reset ||
            ec == ssl::error::stream_truncated) {
            return false;
        }
        if (ec) {
            writeSimple(stream, 11, {http::status::bad_request, "400 Bad Request"});
            return false;
        }
        const unsigned version = parser.get().version();
        const bool keepAlive = parser.get().keep_alive();
        if (auto len = parser.content_length(); len && *len > limits_.MaxBodyBytes) {
            writeSimple(stream, version,
                        {http::status::payload_too_large, "413 Request Entity Too Large"});
            return false;
        }

        Request req = toRequest(parser, tls);
        socket.Limit(limits_.IoTimeout);
        if (!parser.is_done()) {
            socket.LimitRate(limits_.IoTimeout, limits_.BodyGrace, limits_.MinBodyRate);
            if (EqualsIgnoreCase(parser.get()[http::field::expect], "100-continue")) {
                http::response<http::empty_body> cont{http::status::continue_, version};
                http::write(stream, cont, ec);
                if (ec) {
                    return false;
                }
            }
            auto body = handler_.OpenBody(req);
            bool bodyOk = true;
            std::array<char, 64 * 1024> chunk;  // filled by each read
            while (!parser.is_done()) {
                parser.get().body().data = chunk.data();
                parser.get().body().size = chunk.size();
                http::read(stream, buffer, parser, ec);
                if (ec == http::error::need_buffer) {
                    ec = {};
                }
                if (ec == http::error::body_limit) {
                    writeSimple(stream, version,
                                {http::status::payload_too_large, "413 Request Entity Too Large"});
                    return false;
                }
                if (ec) {
                    return false;
                }
                const std::size_t n = chunk.size() - parser.get().body().size;
                // A body that turned out unusable (a broken multipart stream) is still read to
                // its end, so the connection stays in step, and the handler sees none.
                if (bodyOk && n > 0) {
                    bodyOk = body->Append(std::string_view(chunk.data(), n)).has_value();
                }
            }
            if (!bodyOk || !body->Finish(req)) {
                req.Body.clear();
                req.ParsedForm.reset();
            }
            socket.Limit(limits_.IoTimeout);
        }

        Response res;
        try {
            handler_.Serve(req, res);
        } catch (const std::exception& e) {
            TB_LOG("Handler failed: {}", e.what());
            return false;
        } catch (...) {
            TB_LOG("Handler failed");
            return false;
        }
        if (res.Aborted()) {
            return false;
        }
        if (!writeResponse(stream, res, req, version, keepAlive)) {
            return false;
        }
        if (res.AfterSend) {
            res.AfterSend();
        }
        return keepAlive;
    }

    RequestHandler& handler_;
    const ServerLimits& limits_;
    ConnectionRegistry& registry_;
};

// Sockets need an io_context; nothing ever runs it, since every operation here is blocking.
// Connection threads share it, so it lives as long as the last of them.
struct Shared {
    asio::io_context Io{1};
};

void serveConnection(tcp::socket socket, RequestHandler& handler, const ServerLimits& limits,
                     TlsContext* tls, ConnectionRegistry& registry) {
    const int fd = socket.native_handle();
    registry.Add(fd);
    if (tls == nullptr) {
        TimedSocket stream(std::move(socket));
        Connection(handler, limits, registry).Run(stream, stream, false);
        registry.Remove(fd);
        stream.Close();
        return;
    }
    ssl::stream<TimedSocket> stream(std::move(socket), tls->impl().Ctx);
    TimedSocket& timed = stream.next_layer();
    timed.Limit(Clock::now() + limits.HeaderTimeout, limits.HeaderTimeout);
    error_code ec;
    stream.handshake(ssl::stream_base::server, ec);
    if (!ec) {
        Connection(handler, limits, registry).Run(stream, timed, true);
        timed.Limit(Clock::now() + std::chrono::seconds(2), std::chrono::seconds(2));
        stream.shutdown(ec);
    }
    registry.Remove(fd);
    timed.Close();
}

// Print jobs and the browser are child processes: a socket they inherited would keep a port
// bound, or a closed connection open, for as long as they run. Asio's accept has no flag for it.
void acceptCloseOnExec(tcp::acceptor& acceptor, tcp::socket& socket, error_code& ec) {
    int fd = -1;
    do {
        fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        ec = error_code(errno, boost::system::system_category());
        return;
    }
    socket.assign(acceptor.local_endpoint(ec).protocol(), fd, ec);
    if (ec) {
        ::close(fd);
    }
}

bool transientAcceptError(const error_code& ec) {
    // Out of descriptors or memory, or a client that left before accept: wait and go on.
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
           ec == asio::error::interrupted || ec == asio::error::try_again || ec.value() == ENFILE ||
           ec.value() == EPROTO || ec.value() == EPERM;
}

}  // namespace

struct Listener::Impl {
    std::shared_ptr<Shared> Common;
    tcp::acceptor Acceptor;
    // Close's wake-up for the accept loop, and its mark for a Serve that has not started.
    UniqueFd Wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    std::atomic<bool> Closed{false};
    std::shared_ptr<ConnectionRegistry> Registry = std::make_shared<ConnectionRegistry>();
    // One slot per open connection, set up by Serve; Drain takes them all back.
    std::shared_ptr<std::counting_semaphore<>> Slots;
    std::ptrdiff_t SlotCount = 0;
    explicit Impl(std::shared_ptr<Shared> common)
        : Common(std::move(common)), Acceptor(Common->Io) {}

    bool clientWaiting() {
        pollfd p{Acceptor.native_handle(), POLLIN, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
    }

    // Waits until a client connects (true) or the listener is closed (false).
    bool waitForClient() {
        std::array<pollfd, 2> p{pollfd{Acceptor.native_handle(), POLLIN, 0},
                                pollfd{Wake.get(), POLLIN, 0}};
        for (;;) {
            if (Closed.load()) {
                return false;
            }
            const int r = ::poll(p.data(), p.size(), -1);
            if (r < 0 && errno != EINTR) {
                return true;  // accept reports the trouble
            }
            if (r > 0 && (p[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
                return !Closed.load();
            }
        }
    }
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::~Listener() = default;

Result<std::unique_ptr<Listener>> Listener::Open(std::string_view host, std::string_view port) {
    auto common = std::make_shared<Shared>();
    auto impl = std::make_unique<Impl>(common);
    error_code ec;
    std::vector<tcp::endpoint> endpoints;
    if (host.empty()) {
        endpoints = {tcp::endpoint(tcp::v6(), 0), tcp::endpoint(tcp::v4(), 0)};
    }
    const std::string where = "listen tcp " + std::string(host) + ":" + std::string(port);
    if (!ParsePort(port)) {
        return Fail(where + ": invalid port");
    }
    tcp::resolver resolver(common->Io);
    const auto results =
        resolver.resolve(host.empty() ? std::string_view("0.0.0.0") : host, port,
                         tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec) {
        return Fail(where + ": " + ec.message());
    }
    for (const auto& r : results) {
        if (host.empty()) {
            for (auto& e : endpoints) {
                e.port(r.endpoint().port());
            }
            break;
        }
        endpoints.push_back(r.endpoint());
    }

    error_code last = asio::error::host_not_found;
    for (const auto& ep : endpoints) {
        tcp::acceptor& a = impl->Acceptor;
        a.open(ep.protocol(), ec);
        if (ec) {
            last = ec;
            continue;
        }
        ::fcntl(a.native_handle(), F_SETFD, FD_CLOEXEC);
        a.set_option(tcp::acceptor::reuse_address(true), ec);
        if (ep.protocol() == tcp::v6()) {
            // Every local address means IPv4 too.
            a.set_option(asio::ip::v6_only(false), ec);
        }
        a.bind(ep, ec);
        if (!ec) {
            a.listen(asio::socket_base::max_listen_connections, ec);
        }
        if (!ec) {
            return std::make_unique<Listener>(std::move(impl));
        }
        last = ec;
        error_code ignored;
        a.close(ignored);
    }
    return Fail(where + ": " + last.message());
}

std::optional<std::uint16_t> ParsePort(std::string_view text) {
    // The resolver would take a service name, and a number past 65535 modulo 65536.
    if (text.empty()) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 65535) {
            return std::nullopt;
        }
    }
    return static_cast<std::uint16_t>(value);
}

std::uint16_t Listener::Port() const {
    error_code ec;
    const auto ep = impl_->Acceptor.local_endpoint(ec);
    return ec ? 0 : ep.port();
}

Status Listener::Serve(std::shared_ptr<RequestHandler> handler, const ServerLimits& limits,
                       std::shared_ptr<TlsContext> tls) {
    // A full server leaves new clients waiting in the listen queue. The semaphore is its own
    // synchronisation; the handler is shared read-only, the io_context never runs.
    impl_->SlotCount = static_cast<std::ptrdiff_t>(std::max<std::size_t>(limits.MaxConnections, 1));
    impl_->Slots = std::make_shared<std::counting_semaphore<>>(impl_->SlotCount);
    auto slots = impl_->Slots;
    auto registry = impl_->Registry;
    auto common = impl_->Common;
    auto backoff = std::chrono::milliseconds(5);
    for (;;) {
        // Waiting for a free slot in steps, so a full server still notices Close. A client
        // waiting while every slot is taken gets the slot of the longest-idle connection.
        if (!slots->try_acquire_for(std::chrono::milliseconds(100))) {
            if (impl_->Closed.load()) {
                return {};
            }
            if (impl_->clientWaiting()) {
                registry->EvictLongestIdle();
            }
            continue;
        }
        if (!impl_->waitForClient()) {
            slots->release();
            return {};
        }
        tcp::socket socket(common->Io);
        error_code ec;
        acceptCloseOnExec(impl_->Acceptor, socket, ec);
        if (ec) {
            slots->release();
            if (transientAcceptError(ec)) {
                TB_LOG("http: Accept error: {}; retrying in {}ms", ec.message(), backoff.count());
                std::this_thread::sleep_for(backoff);
                backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
                continue;
            }
            return Fail(ec.message());
        }
        backoff = std::chrono::milliseconds(5);
        try {
            std::thread([socket = std::move(socket), handler, limits, tls, slots, registry,
                         common]() mutable {
                try {
                    serveConnection(std::move(socket), *handler, limits, tls.get(), *registry);
                } catch (const std::exception& e) {
                    TB_LOG("Connection failed: {}", e.what());
                } catch (...) {
                    TB_LOG("Connection failed");
                }
                // The slot goes back last: once Drain has every slot, no connection holds
                // anything of the server's.
                handler.reset();
                tls.reset();
                registry.reset();
                common.reset();
                slots->release();
            }).detach();
        } catch (const std::exception& e) {
            // No thread to be had: this connection is dropped, the server goes on.
            TB_LOG("Connection refused: {}", e.what());
            slots->release();
        }
    }
}

void Listener::Close() {
    impl_->Closed.store(true);
    const std::uint64_t one = 1;
    static_cast<void>(::write(impl_->Wake.get(), &one, sizeof one));
    impl_->Registry->Close();
}

bool Listener::Drain(std::chrono::steady_clock::time_point deadline) {
    if (!impl_->Slots) {
        return true;
    }
    std::ptrdiff_t taken = 0;
    while (taken < impl_->SlotCount && impl_->Slots->try_acquire_until(deadline)) {
        ++taken;
    }
    impl_->Slots->release(taken);
    return taken == impl_->SlotCount;
}

}  // namespace tb::webserver
