#pragma once
// The connection layer: a listening socket, TLS, and one thread per connection that reads
// requests (HTTP/1.1 with keep-alive), hands them to a RequestHandler and writes its replies.
// This is the only place that includes Boost.Beast and Boost.Asio.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "webserver/http_message.hpp"

namespace tb::webserver {

// Guards against clients that hold the process's threads or memory; none is reached by a normal
// client.
struct ServerLimits {
    std::chrono::milliseconds HeaderTimeout{
        std::chrono::seconds(30)};  // first byte to end of headers
    std::chrono::milliseconds IdleTimeout{
        std::chrono::minutes(2)};  // keep-alive wait for the next request
    std::chrono::milliseconds IoTimeout{
        std::chrono::seconds(30)};  // silence while a body or reply moves
    // Beyond, a new connection takes the place of the longest-idle keep-alive one, or waits in
    // the listen queue while every connection is busy with a request.
    std::size_t MaxConnections = 512;
    // A body must arrive at MinBodyRate bytes per second on average, counted from BodyGrace
    // after its start: 100 MiB may take 28 hours, one byte every 10 s ends after 30 s.
    std::chrono::milliseconds BodyGrace{std::chrono::seconds(30)};
    std::uint64_t MinBodyRate = 1024;
    std::uint64_t MaxBodyBytes = std::uint64_t{100} << 20U;  // larger bodies are answered 413
    std::uint32_t MaxHeaderBytes = 64U << 10U;               // larger headers are answered 431
};

// Receives a request body piece by piece while it is read.
class BodyReader {
public:
    virtual ~BodyReader() = default;
    virtual Status Append(std::string_view chunk) = 0;
    // The body is complete; the reader stores it in the request.
    virtual Status Finish(Request& req) = 0;
};

class RequestHandler {
public:
    virtual ~RequestHandler() = default;
    // Called once the headers are read, before the body is.
    virtual std::unique_ptr<BodyReader> OpenBody(const Request& req) = 0;
    // Fills the reply. Runs on the connection's thread; many run at once.
    virtual void Serve(Request& req, Response& res) = 0;
};

// A server certificate and key for HTTPS.
class TlsContext {
public:
    // Both files are PEM. The error names what could not be loaded.
    [[nodiscard]] static Result<std::shared_ptr<TlsContext>> Load(const std::string& certFile,
                                                                  const std::string& keyFile);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    struct Impl;
    explicit TlsContext(std::unique_ptr<Impl> impl);
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// The number of a port written in decimal digits only, 0 to 65535; nullopt for anything else.
[[nodiscard]] std::optional<std::uint16_t> ParsePort(std::string_view text);

class Listener {
public:
    // Binds a listening socket to host:port. An empty host means every local address; a host
    // name is resolved; port "0" lets the system pick; a port that ParsePort refuses fails.
    [[nodiscard]] static Result<std::unique_ptr<Listener>> Open(std::string_view host,
                                                                std::string_view port);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // The bound port (the picked one after port "0").
    [[nodiscard]] std::uint16_t Port() const;

    // Accepts connections until Close (then it returns success) or until the listening socket
    // fails. Each connection gets its own thread; with `tls` every connection is HTTPS.
    // `handler` is held shared by every connection, so it lives as long as the last of them.
    // Called once.
    Status Serve(std::shared_ptr<RequestHandler> handler, const ServerLimits& limits,
                 std::shared_ptr<TlsContext> tls);

    // Makes Serve return and ends connections that wait for their next request; a request in
    // progress is answered first. Safe from any thread, a connection's own among them, and
    // before Serve has started (Serve then returns at once).
    void Close();

    // After Serve has returned: waits until every connection has ended, or until `deadline`;
    // false when some are still open then.
    [[nodiscard]] bool Drain(std::chrono::steady_clock::time_point deadline);

    struct Impl;
    explicit Listener(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tb::webserver
