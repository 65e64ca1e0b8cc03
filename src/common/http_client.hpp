#pragma once
// The one way this program talks HTTP to other services (the heartbeat's central URL, SQS). An
// interface, so loops that poll a service can be tested without one.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace tb {

struct HttpRequest {
    std::string Method = "POST";
    std::string Url;
    std::vector<std::pair<std::string, std::string>> Headers;
    std::string Body;

    std::chrono::milliseconds ConnectTimeout{std::chrono::seconds(10)};
    // The whole exchange, redirects included; 0 means none.
    std::chrono::milliseconds TotalTimeout{std::chrono::seconds(30)};
    // A longer reply body fails the exchange instead of growing without bound.
    std::size_t MaxReplyBytes = std::size_t{64} << 20U;
    // Up to 10, POST turning into GET on 301-303 as browsers do.
    bool FollowRedirects = false;
    // Certificates to trust instead of the system's store; empty: the system's store.
    std::string CaFile;

    // AWS Signature Version 4, "aws:amz:<region>:<service>"; empty: unsigned. The key and secret
    // sign the request and are never sent or logged.
    std::string AwsSigV4;
    std::string AwsAccessKey;
    std::string AwsSecretKey;

    // When set and it becomes true, the exchange ends within about a second with an error.
    const std::atomic<bool>* Cancel = nullptr;
};

struct HttpReply {
    long Status = 0;  // of the last response when redirects were followed
    std::string Body;
};

class HttpClient {
public:
    virtual ~HttpClient() = default;
    // Any HTTP status is a reply; only a failed exchange (no connection, timeout, TLS refused,
    // body over the cap, cancelled) is an error, whose text says why.
    [[nodiscard]] virtual Result<HttpReply> Send(const HttpRequest& req) = 0;
};

// libcurl, one handle per exchange: nothing is kept between calls. Only http and https, also
// for redirects. Safe from any thread.
class CurlHttpClient final : public HttpClient {
public:
    CurlHttpClient();
    [[nodiscard]] Result<HttpReply> Send(const HttpRequest& req) override;
};

// The process-wide CurlHttpClient, for the composition root to hand out.
HttpClient& DefaultHttpClient();

// Whether libcurl's URL parser takes `url` as an absolute URL of any scheme (a scheme that
// Send refuses still parses). The error text is the parser's reason, without the URL, which may
// carry credentials. Thread-safe.
[[nodiscard]] Status CheckUrl(const std::string& url);

}  // namespace tb
