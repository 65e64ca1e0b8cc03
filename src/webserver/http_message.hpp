#pragma once
// The request and reply of one HTTP exchange as the handlers see them. Handlers read a Request
// and fill a Response; only the connection code (http_server.cpp) touches sockets, so every
// handler runs in tests without one.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text.hpp"

namespace tb::webserver {

// Header fields in arrival order; names compare without regard to case.
class Headers {
public:
    // Replaces every earlier value of `name`.
    void Set(std::string_view name, std::string value);
    // Adds one more value of `name` (Set-Cookie).
    void Add(std::string_view name, std::string value);
    void Erase(std::string_view name);
    // The first value of `name`.
    [[nodiscard]] std::optional<std::string_view> Get(std::string_view name) const;
    [[nodiscard]] bool Has(std::string_view name) const { return Get(name).has_value(); }
    [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& All() const {
        return fields_;
    }

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

class Form;

struct Request {
    std::string Method;  // as sent, e.g. "POST"
    std::string Target;  // the request target as sent: path and query
    Headers Header;
    // The whole body, unless it was multipart and read into a Form while it arrived.
    std::string Body;
    // The body was longer than any handler reads whole; Body is then empty.
    bool BodyTooLarge = false;
    std::shared_ptr<webserver::Form> ParsedForm;
    bool Tls = false;

    // Set by the router: the decoded path and the raw query of Target.
    std::string Path;
    std::string Query;

    // The target's path (without query), still percent-encoded.
    [[nodiscard]] std::string_view RawPath() const;
    // The target's query without the "?", empty when there is none.
    [[nodiscard]] std::string_view RawQuery() const;
};

// A reply under construction, with the commit rule of the reply conventions: the first status
// written (explicitly, or 200 by the first body write) is final, and the headers are fixed at
// that moment; later status writes are ignored and later body writes are appended.
class Response {
public:
    // The headers still to be sent; changes after the commit have no effect.
    Headers& Header() { return header_; }
    void WriteHeader(unsigned status);
    void Write(std::string_view data);
    // A handler failure: the connection is closed without a reply.
    void Abort() { aborted_ = true; }

    [[nodiscard]] bool Committed() const { return committed_; }
    [[nodiscard]] bool Aborted() const { return aborted_; }
    // Status and headers as sent; before the commit, 200 and the current headers.
    [[nodiscard]] unsigned Status() const { return committed_ ? status_ : 200; }
    [[nodiscard]] const Headers& SentHeader() const { return committed_ ? sent_ : header_; }
    [[nodiscard]] const std::string& Body() const { return body_; }

    // Completes the reply for the wire: commits it, and gives a body without "Content-Type"
    // one sniffed from its first bytes.
    void Finish();

    // Run once the reply has left the process in full (the connection layer calls it).
    std::function<void()> AfterSend;

private:
    Headers header_;
    Headers sent_;
    std::string body_;
    unsigned status_ = 200;
    bool committed_ = false;
    bool aborted_ = false;
};

}  // namespace tb::webserver
