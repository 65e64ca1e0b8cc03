#pragma once
// The pure parts of the SQS source: where requests go, which credentials sign them, the two
// requests and the reading of the replies. No network, no clock.

#include <optional>
#include <string>
#include <string_view>

#include "common/http_client.hpp"
#include "common/result.hpp"
#include "queue/sqs.hpp"

namespace tb::queue {

struct AwsCredentials {
    std::string AccessKey;
    std::string SecretKey;
    std::string SessionToken;  // empty: none
};

// "scheme://host[:port]/" of an http or https queue URL; the queue itself is named by the URL in
// the request body. Error: `queue URL "…" is not an http or https URL with a host`.
[[nodiscard]] Result<std::string> sqsEndpoint(std::string_view queueUrl);

// The entry's key and secret when both are set; otherwise, in this order, the environment
// (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN) and the shared credentials file
// (AWS_SHARED_CREDENTIALS_FILE, else $HOME/.aws/credentials; profile AWS_PROFILE, else
// "default"). When none serves, the error names every source tried and why it did not; it never
// holds a key or a secret. Reads the file; nothing else.
[[nodiscard]] Result<AwsCredentials> lookupCredentials(const std::string& key,
                                                       const std::string& secret,
                                                       const EnvLookup& env);

// The profile's keys from the text of a shared credentials file ("[name]" sections of
// "key = value" lines; "#" and ";" start comments). Errors name what is missing.
[[nodiscard]] Result<AwsCredentials> parseSharedCredentials(std::string_view text,
                                                            std::string_view profile);

// The two requests, signed "aws:amz:<region>:sqs" with `creds`.
[[nodiscard]] Result<HttpRequest> receiveRequest(const std::string& endpoint,
                                                 const std::string& queueUrl,
                                                 const std::string& region,
                                                 const AwsCredentials& creds);
[[nodiscard]] Result<HttpRequest> deleteRequest(const std::string& endpoint,
                                                const std::string& queueUrl,
                                                const std::string& region,
                                                const AwsCredentials& creds,
                                                const std::string& receiptHandle);

struct ReceivedMessage {
    std::string Body;
    std::string ReceiptHandle;
};

// The first message of a ReceiveMessage reply; nullopt for a reply without messages. A status
// other than 200 gives the service's error ("QueueDoesNotExist: The specified queue does not
// exist. (HTTP status 400)"). Reads the reply as a stream: no reply builds a document in memory.
[[nodiscard]] Result<std::optional<ReceivedMessage>> parseReceiveReply(const HttpReply& reply);

// Success for status 200; otherwise the service's error as above.
[[nodiscard]] Status checkDeleteReply(const HttpReply& reply);

}  // namespace tb::queue
