/*
 * Implements the SQS job source over the AWS JSON protocol. Get checks the region, turns the queue
 * URL into an endpoint, finds credentials (fixed key and secret, then the environment, then the
 * shared credentials file) and sends a signed ReceiveMessage long poll that a stop request cancels
 * through an atomic flag. A streaming SAX reader keeps only the first message's body and receipt
 * handle, or an error's type and message. The message is then deleted by a request no stop cuts
 * short, and its body is returned only once that delete succeeded; each failure becomes one log
 * line and an empty result.
 */
#include "queue/sqs.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "common/posix_file.hpp"
#include "common/quote.hpp"
#include "common/text.hpp"
#include "queue/sqs_private.hpp"

namespace tb::queue {

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Sent as WaitTimeSeconds, so one idle receive holds the connection for up to 20 seconds; the
// receive's total timeout is 25 seconds.
constexpr int kWaitSeconds = 20;
// A little beyond the long poll's own wait: a receive still open then is not coming back.
constexpr auto kReceiveTimeout = std::chrono::seconds(kWaitSeconds) + 5s;
constexpr auto kDeleteTimeout = 10s;
constexpr auto kConnectTimeout = 5s;
// A message body is at most 1 MiB; its JSON escaping can make it up to six times that.
constexpr std::size_t kMaxReplyBytes = std::size_t{8} << 20;
// A credentials file beyond 1 MiB is reported as too large rather than parsed.
constexpr std::size_t kMaxCredentialsFile = std::size_t{1} << 20;

// Strips spaces, tabs and carriage returns from both ends, so CRLF files parse like LF ones;
// newlines never reach it because lines are split on them first.
std::string_view trim(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!s.empty() && blank(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && blank(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// Picks the few members the source needs off a reply as the parser reads it: the first message's
// body and receipt handle, and an error reply's type and message. Everything else is skipped, so
// no reply, however nested, is built up in memory.
class ReplyReader final : public nlohmann::json_sax<Json> {
public:
    // Scalars are accepted only inside the root object; as the document itself top() is false, the
    // parse stops and readReply reports the reply as not a JSON object.
    bool null() override { return top(); }
    bool boolean(bool /*val*/) override { return top(); }
    bool number_integer(number_integer_t /*val*/) override { return top(); }
    bool number_unsigned(number_unsigned_t /*val*/) override { return top(); }
    bool number_float(number_float_t /*val*/, const string_t& /*raw*/) override { return top(); }
    // JSON text has no binary values; refusing one stops the parse.
    bool binary(binary_t& /*val*/) override { return false; }

    // Depth 1 is a member of the root object and depth 3 a member of a message object: in
    // {"Messages":[{"Body":"x","ReceiptHandle":"h"}]} the root is depth 1, the array 2 and the
    // message 3. Only strings of the first message (Messages == 1) are kept; later messages and
    // deeper strings are dropped.
    bool string(string_t& val) override {
        if (!top()) {
            return false;
        }
        if (depth_ == 1) {
            if (key1_ == "__type") {
                Type = std::move(val);
            } else if (key1_ == "message" || key1_ == "Message") {
                Message = std::move(val);
            }
        } else if (depth_ == 3 && inMessages_ && Messages == 1) {
            if (key3_ == "Body") {
                First.Body = std::move(val);
                hasBody_ = true;
            } else if (key3_ == "ReceiptHandle") {
                First.ReceiptHandle = std::move(val);
                hasHandle_ = true;
            }
        }
        return true;
    }

    // Objects need no top() check because the root must be one. Each object opened directly inside
    // the Messages array counts as a message, so an array holding only strings counts none.
    bool start_object(std::size_t /*elements*/) override {
        ++depth_;
        if (depth_ == 3 && inMessages_) {
            ++Messages;
        }
        return true;
    }
    bool end_object() override {
        --depth_;
        return true;
    }
    bool start_array(std::size_t /*elements*/) override {
        if (!top()) {
            return false;
        }
        ++depth_;
        // Only an array under the root's "Messages" key marks message objects; a "Messages" key
        // nested deeper is ignored.
        if (depth_ == 2 && key1_ == "Messages") {
            inMessages_ = true;
        }
        return true;
    }
    bool end_array() override {
        // Checked before the decrement: depth 2 is then the array being closed, the only level at
        // which inMessages_ is ever set.
        if (depth_ == 2) {
            inMessages_ = false;
        }
        --depth_;
        return true;
    }
    // Only keys at the two levels string() reads are kept; each stays current until the next key
    // at its level, which is what string() matches values against.
    bool key(string_t& val) override {
        if (depth_ == 1) {
            key1_ = std::move(val);
        } else if (depth_ == 3) {
            key3_ = std::move(val);
        }
        return true;
    }
    // Keeps the parser's message for readReply's error and stops parsing.
    bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                     const nlohmann::detail::exception& ex) override {
        Error = ex.what();
        return false;
    }

    // Judged by flags, not contents, so an empty Body string still counts as present.
    [[nodiscard]] bool FirstIsWhole() const { return hasBody_ && hasHandle_; }

    std::string Type;
    std::string Message;
    std::size_t Messages = 0;
    ReceivedMessage First;
    std::string Error;

private:
    // Only an object may be the document itself.
    [[nodiscard]] bool top() const { return depth_ > 0; }

    // Open objects and arrays; 0 until the root object opens, which is what top() tests.
    std::size_t depth_ = 0;
    std::string key1_;
    std::string key3_;
    bool inMessages_ = false;
    bool hasBody_ = false;
    bool hasHandle_ = false;
};

// Reads `body` into `reader`; false with reader.Error set when it is not one JSON object.
bool readReply(std::string_view body, ReplyReader& reader) {
    // sax_parse returns false when a callback refuses (a scalar or array at the root) or after
    // parse_error; exceptions are folded into Error too, and a refusal without a message gets the
    // generic text.
    try {
        if (Json::sax_parse(body.begin(), body.end(), &reader)) {
            return true;
        }
    } catch (const std::exception& e) {
        reader.Error = e.what();
    }
    if (reader.Error.empty()) {
        reader.Error = "not a JSON object";
    }
    return false;
}

// Builds the log text for a non-200 reply; a body that fails to parse still yields the members
// read before the failure. The type keeps only what follows its last '#', so
// "x.y#QueueDoesNotExist" gives "QueueDoesNotExist". With neither a type nor a message, the status
// and the first 200 bytes of the body are shown quoted; a message without a type is labelled
// "error".
std::string serviceError(const HttpReply& reply) {
    ReplyReader reader;
    readReply(reply.Body, reader);
    std::string code = reader.Type;
    if (const auto hash = code.rfind('#'); hash != std::string::npos) {
        code.erase(0, hash + 1);
    }
    if (code.empty() && reader.Message.empty()) {
        return fmt::format("HTTP status {}: {}", reply.Status,
                           Quote(std::string_view(reply.Body).substr(0, 200)));
    }
    return fmt::format("{}: {} (HTTP status {})", code.empty() ? "error" : code, reader.Message,
                       reply.Status);
}

// Fills in everything but the signature, which the client makes from the AwsSigV4 scope and the
// two keys. The session token header is added only when there is a token. dump() throws on a
// string that is not valid UTF-8, which becomes an error prefixed by the target name.
Result<HttpRequest> request(const std::string& endpoint, const std::string& region,
                            const AwsCredentials& creds, std::string_view target,
                            const nlohmann::ordered_json& body) {
    HttpRequest req;
    req.Method = "POST";
    req.Url = endpoint;
    req.Headers = {{"Content-Type", "application/x-amz-json-1.0"},
                   {"X-Amz-Target", fmt::format("AmazonSQS.{}", target)}};
    if (!creds.SessionToken.empty()) {
        req.Headers.emplace_back("X-Amz-Security-Token", creds.SessionToken);
    }
    try {
        req.Body = body.dump();
    } catch (const std::exception& e) {
        return Fail(fmt::format("{}: {}", target, e.what()));
    }
    req.ConnectTimeout = kConnectTimeout;
    req.MaxReplyBytes = kMaxReplyBytes;
    req.AwsSigV4 = fmt::format("aws:amz:{}:sqs", region);
    req.AwsAccessKey = creds.AccessKey;
    req.AwsSecretKey = creds.SecretKey;
    return req;
}

// Puts the separator between entries: {"A", "B"} with " and " gives "A and B".
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (const auto& p : parts) {
        out += out.empty() ? "" : sep;
        out += p;
    }
    return out;
}

}  // namespace

std::optional<std::string> SystemEnv(const std::string& name) {
    // The process never changes its environment while it runs, so reading it is safe anywhere.
    const char* value = std::getenv(name.c_str());
    // A variable set to the empty text comes back empty, and lookupCredentials treats it like an
    // unset one.
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

Result<std::string> sqsEndpoint(std::string_view queueUrl) {
    const auto bad = [&] {
        return Fail(
            fmt::format("queue URL {} is not an http or https URL with a host", Quote(queueUrl)));
    };
    const std::size_t sep = queueUrl.find("://");
    if (sep == std::string_view::npos) {
        return bad();
    }
    const std::string scheme = ToLowerAscii(queueUrl.substr(0, sep));
    if (scheme != "http" && scheme != "https") {
        return bad();
    }
    const std::string_view rest = queueUrl.substr(sep + 3);
    // The authority ends at the first '/', '?' or '#', or runs to the end of the URL.
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // A user part would hand curl a second set of credentials; blanks and controls no host has.
    if (authority.empty() || authority.find('@') != std::string_view::npos ||
        std::any_of(authority.begin(), authority.end(),
                    [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
        return bad();
    }
    return scheme + "://" + std::string(authority) + "/";
}

// Reads line by line; a "[name]" header decides whether the lines after it apply, compared after
// trimming, so "[ default ]" selects default. A profile split over several sections is merged, a
// repeated key keeps its last value, key names are compared case-insensitively and other keys are
// skipped.
Result<AwsCredentials> parseSharedCredentials(std::string_view text, std::string_view profile) {
    AwsCredentials out;
    bool inProfile = false;
    bool seen = false;
    while (!text.empty()) {
        // Without a newline the rest of the text is the last line.
        const std::size_t eol = text.find('\n');
        const std::string_view line = trim(text.substr(0, eol));
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
        if (line.empty() || line.front() == '#' || line.front() == ';') {
            continue;
        }
        if (line.front() == '[') {
            inProfile = line.back() == ']' && trim(line.substr(1, line.size() - 2)) == profile;
            seen = seen || inProfile;
            continue;
        }
        const std::size_t eq = line.find('=');
        if (!inProfile || eq == std::string_view::npos) {
            continue;
        }
        const std::string key = ToLowerAscii(trim(line.substr(0, eq)));
        const std::string_view value = trim(line.substr(eq + 1));
        if (key == "aws_access_key_id") {
            out.AccessKey = value;
        } else if (key == "aws_secret_access_key") {
            out.SecretKey = value;
        } else if (key == "aws_session_token") {
            out.SessionToken = value;
        }
    }
    // A profile never found is told apart from one found without keys: a "[default]" holding only
    // a secret gives the missing aws_access_key_id error.
    if (!seen) {
        return Fail(fmt::format("no profile {}", Quote(profile)));
    }
    if (out.AccessKey.empty()) {
        return Fail(fmt::format("profile {} has no aws_access_key_id", Quote(profile)));
    }
    if (out.SecretKey.empty()) {
        return Fail(fmt::format("profile {} has no aws_secret_access_key", Quote(profile)));
    }
    return out;
}

// Fixed credentials never carry a session token. Each source that does not serve adds its reason
// to `tried`, so with nothing set and no file the error reads "no AWS credentials found: queue
// entry: no key and no secret; environment: AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY not set;
// shared credentials file: " followed by ReadFile's message.
Result<AwsCredentials> lookupCredentials(const std::string& key, const std::string& secret,
                                         const EnvLookup& env) {
    if (!key.empty() && !secret.empty()) {
        return AwsCredentials{key, secret, ""};
    }
    std::vector<std::string> tried;
    tried.emplace_back(key.empty() && secret.empty() ? "queue entry: no key and no secret"
                       : key.empty()                 ? "queue entry: a secret but no key"
                                                     : "queue entry: a key but no secret");

    const auto get = [&](const char* name) { return env(name).value_or(""); };
    const std::string id = get("AWS_ACCESS_KEY_ID");
    const std::string sk = get("AWS_SECRET_ACCESS_KEY");
    // Both environment keys are needed; the session token is optional and taken only together with
    // them.
    if (!id.empty() && !sk.empty()) {
        return AwsCredentials{id, sk, get("AWS_SESSION_TOKEN")};
    }
    std::vector<std::string> unset;
    for (const auto& [name, value] :
         {std::pair{"AWS_ACCESS_KEY_ID", &id}, std::pair{"AWS_SECRET_ACCESS_KEY", &sk}}) {
        if (value->empty()) {
            unset.emplace_back(name);
        }
    }
    tried.push_back("environment: " + join(unset, " and ") + " not set");

    std::string path = get("AWS_SHARED_CREDENTIALS_FILE");
    const std::string home = get("HOME");
    // A leading "~/" is expanded only when HOME is set, otherwise the path is used as written;
    // without AWS_SHARED_CREDENTIALS_FILE the default path needs HOME.
    if (path.starts_with("~/") && !home.empty()) {
        path = home + path.substr(1);
    }
    if (path.empty() && !home.empty()) {
        path = home + "/.aws/credentials";
    }
    std::string profile = get("AWS_PROFILE");
    if (profile.empty()) {
        profile = "default";
    }
    if (path.empty()) {
        tried.emplace_back(
            "shared credentials file: neither AWS_SHARED_CREDENTIALS_FILE nor HOME set");
    } else if (auto file = ReadFile(path, kMaxCredentialsFile); !file) {
        tried.push_back("shared credentials file: " + file.error().Message);
    } else if (file->OverCap) {
        tried.push_back(fmt::format("shared credentials file {}: larger than {} bytes", path,
                                    kMaxCredentialsFile));
    } else if (auto creds = parseSharedCredentials(file->Bytes, profile); !creds) {
        tried.push_back(fmt::format("shared credentials file {}: {}", path, creds.error().Message));
    } else {
        return creds;
    }
    return Fail("no AWS credentials found: " + join(tried, "; "));
}

// Asks for at most one message, hidden from other receivers for 1 second, and waits up to 20
// seconds for one; the 25-second total timeout covers that wait.
Result<HttpRequest> receiveRequest(const std::string& endpoint, const std::string& queueUrl,
                                   const std::string& region, const AwsCredentials& creds) {
    auto req = request(endpoint, region, creds, "ReceiveMessage",
                       {{"QueueUrl", queueUrl},
                        {"MaxNumberOfMessages", 1},
                        {"VisibilityTimeout", 1},
                        {"WaitTimeSeconds", kWaitSeconds}});
    if (req) {
        req->TotalTimeout = kReceiveTimeout;
    }
    return req;
}

// Given a 10-second limit; Get sets no cancel flag on this request, so a stop does not interrupt
// it.
Result<HttpRequest> deleteRequest(const std::string& endpoint, const std::string& queueUrl,
                                  const std::string& region, const AwsCredentials& creds,
                                  const std::string& receiptHandle) {
    auto req = request(endpoint, region, creds, "DeleteMessage",
                       {{"QueueUrl", queueUrl}, {"ReceiptHandle", receiptHandle}});
    if (req) {
        req->TotalTimeout = kDeleteTimeout;
    }
    return req;
}

// Messages == 0 covers both an absent and an empty Messages array, giving nullopt rather than an
// error; only the first message is looked at.
Result<std::optional<ReceivedMessage>> parseReceiveReply(const HttpReply& reply) {
    if (reply.Status != 200) {
        return Fail(serviceError(reply));
    }
    ReplyReader reader;
    if (!readReply(reply.Body, reader)) {
        return Fail("ReceiveMessage: unreadable reply: " + reader.Error);
    }
    if (reader.Messages == 0) {
        return std::optional<ReceivedMessage>();
    }
    if (!reader.FirstIsWhole()) {
        return Fail("ReceiveMessage: a message without Body or ReceiptHandle");
    }
    return std::optional<ReceivedMessage>(std::move(reader.First));
}

Status checkDeleteReply(const HttpReply& reply) {
    if (reply.Status != 200) {
        return Fail(serviceError(reply));
    }
    return {};
}

SQSJobs::SQSJobs(std::string region, std::string url, std::string key, std::string secret,
                 HttpClient& http, EnvLookup env)
    : Region(std::move(region)),
      URL(std::move(url)),
      Key(std::move(key)),
      Secret(std::move(secret)),
      http_(http),
      env_(std::move(env)) {}

std::string SQSJobs::Get(std::stop_token stop) {
    TB_LOG("Getting label from queue at: {}", URL);
    // Failures after a stop request are not logged, so a receive cut short by Stop stays silent;
    // each path returns the empty text.
    const auto receiveFailed = [&](const std::string& error) {
        if (!stop.stop_requested()) {
            TB_LOG("Error receiving message from print queue :: {}", error);
        }
        return std::string();
    };
    // Everything is checked before anything is sent: a poll that cannot be signed or addressed
    // makes no network call.
    if (Region.empty()) {
        return receiveFailed("no region given for the queue");
    }
    auto endpoint = sqsEndpoint(URL);
    if (!endpoint) {
        return receiveFailed(endpoint.error().Message);
    }
    auto creds = lookupCredentials(Key, Secret, env_);
    if (!creds) {
        return receiveFailed(creds.error().Message);
    }
    auto receive = receiveRequest(*endpoint, URL, Region, *creds);
    if (!receive) {
        return receiveFailed(receive.error().Message);
    }
    // cancelled is declared before onStop, so the callback is unregistered before the flag it
    // writes goes away; if a stop was already requested, the callback runs in its constructor and
    // the flag is set before the send.
    std::atomic<bool> cancelled{false};
    const std::stop_callback onStop(stop, [&cancelled] { cancelled = true; });
    receive->Cancel = &cancelled;
    auto reply = http_.Send(*receive);
    if (!reply) {
        return receiveFailed(reply.error().Message);
    }
    auto message = parseReceiveReply(*reply);
    if (!message) {
        return receiveFailed(message.error().Message);
    }
    // An empty receive is not a failure and logs nothing.
    if (!*message) {
        return {};
    }

    // The message is ours for its visibility timeout: the delete is not cut short by a stop.
    // Not deleted, it shows up again on a later poll.
    auto del = deleteRequest(*endpoint, URL, Region, *creds, (*message)->ReceiptHandle);
    // Delete failures are logged as their bare message, without the receive prefix, and the
    // received body is not returned.
    if (!del) {
        TB_LOG("{}", del.error().Message);
        return {};
    }
    auto deleted = http_.Send(*del);
    if (!deleted) {
        TB_LOG("{}", deleted.error().Message);
        return {};
    }
    if (auto ok = checkDeleteReply(*deleted); !ok) {
        TB_LOG("{}", ok.error().Message);
        return {};
    }
    // The body goes out only after the service confirmed the delete.
    return std::move((*message)->Body);
}

}  // namespace tb::queue
