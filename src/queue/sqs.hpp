#pragma once
// The Amazon SQS job source: each poll long-polls the queue for one message over the AWS JSON
// protocol, deletes it and hands its body on. Requests are signed with AWS Signature Version 4.

#include <functional>
#include <optional>
#include <string>

#include "common/http_client.hpp"
#include "queue/queue.hpp"

namespace tb::queue {

// Reads one environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process's environment.
[[nodiscard]] std::optional<std::string> SystemEnv(const std::string& name);

class SQSJobs final : public Jobs {
public:
    // `http` must outlive the source.
    SQSJobs(std::string region, std::string url, std::string key, std::string secret,
            HttpClient& http, EnvLookup env = SystemEnv);

    std::string Region;
    std::string URL;     // the queue URL; requests go to "/" of its scheme, host and port
    std::string Key;     // with Secret: fixed credentials; otherwise the default lookup
    std::string Secret;  // never logged

    // Logs "Getting label from queue at: %s", then at most one line: "Error receiving message
    // from print queue :: %s" when the receive fails (a setting, the credentials, the network,
    // the service's answer), or the delete's error. Credentials are looked up on every call.
    std::string Get(std::stop_token stop) override;

private:
    HttpClient& http_;
    EnvLookup env_;
};

}  // namespace tb::queue
