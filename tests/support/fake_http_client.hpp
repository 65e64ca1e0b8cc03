#pragma once
// An HttpClient that records each request and answers through a script instead of the network.

#include <functional>
#include <utility>
#include <vector>

#include "common/http_client.hpp"
#include "common/thread_annotations.hpp"

namespace tb::test {

class FakeHttpClient final : public HttpClient {
public:
    using Script = std::function<Result<HttpReply>(const HttpRequest&)>;

    // Without a script every request gets an empty 200 reply.
    explicit FakeHttpClient(Script script = {}) : script_(std::move(script)) {}

    // Copies of the requests so far; Cancel points at the caller's flag, valid only during Send.
    std::vector<HttpRequest> Requests() const TB_EXCLUDES(mu_) {
        MutexLock lock(mu_);
        return requests_;
    }

    // The script runs outside the lock, on the caller's thread.
    [[nodiscard]] Result<HttpReply> Send(const HttpRequest& req) override TB_EXCLUDES(mu_) {
        {
            MutexLock lock(mu_);
            requests_.push_back(req);
        }
        if (!script_) {
            return HttpReply{200, ""};
        }
        return script_(req);
    }

private:
    const Script script_;
    mutable Mutex mu_;
    std::vector<HttpRequest> requests_ TB_GUARDED_BY(mu_);
};

}  // namespace tb::test
