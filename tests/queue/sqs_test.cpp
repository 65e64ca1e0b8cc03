// The SQS source with a fake HTTP client, its pure parts, and libcurl's signing of our request
// against a signature the AWS SDK's own signer computed.
#include "queue/sqs.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/http_client.hpp"
#include "common/posix_file.hpp"
#include "common/thread_annotations.hpp"
#include "queue/sqs_private.hpp"
#include "support/capture_sink.hpp"
#include "support/matchers.hpp"

namespace tb::queue {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Requests go to this URL's scheme and authority with path "/", while the full URL travels in the
// body.
const std::string kUrl = "http://127.0.0.1:14566/000000000000/print-q";
const std::string kKey = "AKIDQUEUEKEY0001";
const std::string kSecret = "queue-secret-never-logged";

// Answers each request with the next scripted reply and keeps what it was asked.
class FakeHttp final : public HttpClient {
public:
    using Answer = std::function<Result<HttpReply>(const HttpRequest&)>;
    // Script entries answer requests in order. The mutex lets a test thread read Requests() while
    // another thread is sending.
    explicit FakeHttp(std::vector<Answer> script = {}) : script_(std::move(script)) {}

    // The request is recorded before an answer is picked, so requests beyond the script are
    // counted too and fail with "unexpected request". The answer runs outside the lock, so an
    // answer that blocks does not stall Requests().
    Result<HttpReply> Send(const HttpRequest& req) override {
        Answer next;
        {
            MutexLock lock(mu_);
            requests_.push_back(req);
            if (requests_.size() > script_.size()) {
                return Fail("unexpected request");
            }
            next = script_[requests_.size() - 1];
        }
        return next(req);
    }
    std::vector<HttpRequest> Requests() {
        MutexLock lock(mu_);
        return requests_;
    }

private:
    Mutex mu_;
    std::vector<Answer> script_;
    std::vector<HttpRequest> requests_ TB_GUARDED_BY(mu_);
};

// reply and failure build single script answers: a fixed status and body, or a transport failure
// with the given text.
FakeHttp::Answer reply(long status, std::string body) {
    return [=](const HttpRequest&) -> Result<HttpReply> { return HttpReply{status, body}; };
}
FakeHttp::Answer failure(std::string text) {
    return [=](const HttpRequest&) -> Result<HttpReply> { return Fail(text); };
}

// Stands in for the process environment. Only names present in the map count as set, so tests
// control HOME, AWS_* and the profile.
EnvLookup envOf(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
        const auto it = vars.find(name);
        return it == vars.end() ? std::nullopt : std::optional(it->second);
    };
}

// A ReceiveMessage reply holding one message. Its ReceiptHandle "rh-1" must come back in the
// DeleteMessage body.
const std::string kOneMessage =
    R"({"Messages":[{"MessageId":"m1","ReceiptHandle":"rh-1","MD5OfBody":"x","Body":"XlhBXlha"}]})";

std::string header(const HttpRequest& req, const std::string& name) {
    for (const auto& [n, v] : req.Headers) {
        if (n == name) {
            return v;
        }
    }
    return "<none>";
}

// A successful Get makes two POSTs, ReceiveMessage and then DeleteMessage with the receipt handle,
// before it returns the body. Only the URL line is logged.
TEST(SQSJobsTest, ReceivesDeletesAndReturnsTheBody) {
    test::ScopedLogCapture log;
    FakeHttp http({reply(200, kOneMessage), reply(200, "{}")});
    SQSJobs jobs("us-east-1", kUrl, kKey, kSecret, http, envOf({}));
    EXPECT_EQ(jobs.Get({}), "XlhBXlha");
    EXPECT_THAT(log->Messages(), ElementsAre("Getting label from queue at: " + kUrl));

    const auto reqs = http.Requests();
    ASSERT_EQ(reqs.size(), 2U);
    for (const auto& r : reqs) {
        EXPECT_EQ(r.Method, "POST");
        EXPECT_EQ(r.Url, "http://127.0.0.1:14566/");
        EXPECT_EQ(header(r, "Content-Type"), "application/x-amz-json-1.0");
        // The provider:provider:region:service form that libcurl's SigV4 option takes for signing.
        EXPECT_EQ(r.AwsSigV4, "aws:amz:us-east-1:sqs");
        EXPECT_EQ(r.AwsAccessKey, kKey);
        EXPECT_EQ(r.AwsSecretKey, kSecret);
        // With a fixed key and secret and no session token, the token header is left off.
        EXPECT_EQ(header(r, "X-Amz-Security-Token"), "<none>");
    }
    EXPECT_EQ(header(reqs[0], "X-Amz-Target"), "AmazonSQS.ReceiveMessage");
    // Asks for one message with a visibility timeout of 1 and a 20-second long poll.
    EXPECT_EQ(reqs[0].Body,
              R"({"QueueUrl":")" + kUrl +
                  R"(","MaxNumberOfMessages":1,"VisibilityTimeout":1,"WaitTimeSeconds":20})");
    // The total timeout must outlast the 20-second wait, but by no more than 10s.
    EXPECT_GT(reqs[0].TotalTimeout, 20s);
    EXPECT_LE(reqs[0].TotalTimeout, 30s);
    // Only the receive carries a cancel flag, so a stop can end it early.
    EXPECT_NE(reqs[0].Cancel, nullptr);
    EXPECT_EQ(header(reqs[1], "X-Amz-Target"), "AmazonSQS.DeleteMessage");
    EXPECT_EQ(reqs[1].Body, R"({"QueueUrl":")" + kUrl + R"(","ReceiptHandle":"rh-1"})");
    EXPECT_EQ(reqs[1].Cancel, nullptr);  // a stop never cuts a delete short
}

// The URL has a port, non-ASCII bytes, an escaped slash and a query. The endpoint keeps only the
// scheme, host and port, while the body quotes the URL byte for byte.
TEST(SQSJobsTest, TheQueueUrlTravelsByteForByte) {
    test::ScopedLogCapture log;
    const std::string url =
        "https://sqs.eu-west-1.amazonaws.com:443/123456789012/labels-\xC3\xA9%2F?x=1";
    FakeHttp http({reply(200, "{}")});
    SQSJobs jobs("eu-west-1", url, kKey, kSecret, http, envOf({}));
    EXPECT_EQ(jobs.Get({}), "");
    ASSERT_EQ(http.Requests().size(), 1U);
    EXPECT_EQ(http.Requests()[0].Url, "https://sqs.eu-west-1.amazonaws.com:443/");
    EXPECT_THAT(http.Requests()[0].Body, HasSubstr(R"("QueueUrl":")" + url + R"(")"));
}

// A "{}" reply means no message: Get returns "" and sends no delete.
TEST(SQSJobsTest, AnEmptyQueueLogsOnlyTheUrlAndDeletesNothing) {
    test::ScopedLogCapture log;
    FakeHttp http({reply(200, "{}")});
    SQSJobs jobs("us-east-1", kUrl, kKey, kSecret, http, envOf({}));
    EXPECT_EQ(jobs.Get({}), "");
    EXPECT_EQ(http.Requests().size(), 1U);
    EXPECT_THAT(log->Messages(), ElementsAre("Getting label from queue at: " + kUrl));
}

struct FailureCase {
    std::string Name;
    std::vector<FakeHttp::Answer> Script;
    std::string LogLine;  // after "Getting label from queue at: …"
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.Name; }

class SQSJobsFailureTest : public testing::TestWithParam<FailureCase> {};

// Each failure gives an empty result and exactly one line after the URL line. The request count
// must equal the script length, so no retry follows a failure.
TEST_P(SQSJobsFailureTest, OneLineAndNothingReturned) {
    test::ScopedLogCapture log;
    FakeHttp http(GetParam().Script);
    SQSJobs jobs("us-east-1", kUrl, kKey, kSecret, http, envOf({}));
    EXPECT_EQ(jobs.Get({}), "");
    EXPECT_THAT(log->Messages(),
                ElementsAre("Getting label from queue at: " + kUrl, GetParam().LogLine));
    EXPECT_EQ(http.Requests().size(), GetParam().Script.size());
}

// Prefix for receive-side errors; the delete-side cases below are logged without it.
const std::string kRecv = "Error receiving message from print queue :: ";

// An AWS JSON error is shown as "type: message (HTTP status N)", dropping any text up to '#' and
// accepting "message" or "Message". A non-JSON error body is quoted after the status. A 200 reply
// must be a JSON object, and its message needs both Body and ReceiptHandle. When the delete fails,
// the body is withheld and the error is logged without the prefix.
INSTANTIATE_TEST_SUITE_P(
    Cases, SQSJobsFailureTest,
    testing::Values(
        FailureCase{"ServiceDown",
                    {failure("Failed to connect to 127.0.0.1 port 14566")},
                    kRecv + "Failed to connect to 127.0.0.1 port 14566"},
        FailureCase{
            "NoSuchQueue",
            {reply(
                400,
                R"({"__type":"com.amazonaws.sqs#QueueDoesNotExist","message":"The specified queue does not exist."})")},
            kRecv + "QueueDoesNotExist: The specified queue does not exist. (HTTP status 400)"},
        FailureCase{
            "AccessDenied",
            {reply(403,
                   R"({"__type":"AccessDenied","Message":"Access to the resource is denied."})")},
            kRecv + "AccessDenied: Access to the resource is denied. (HTTP status 403)"},
        FailureCase{"ErrorPage",
                    {reply(502, "<html>bad gateway</html>")},
                    kRecv + "HTTP status 502: \"<html>bad gateway</html>\""},
        FailureCase{"ReplyNotJson",
                    {reply(200, "<xml/>")},
                    kRecv + "ReceiveMessage: unreadable reply: "
                            "[json.exception.parse_error.101] parse error at line 1, column 1: "
                            "syntax error while parsing value - invalid literal; last read: '<'"},
        FailureCase{"ReplyAList",
                    {reply(200, "[]")},
                    kRecv + "ReceiveMessage: unreadable reply: not a JSON object"},
        FailureCase{"MessageWithoutHandle",
                    {reply(200, R"({"Messages":[{"Body":"x"}]})")},
                    kRecv + "ReceiveMessage: a message without Body or ReceiptHandle"},
        FailureCase{
            "DeleteRefused",
            {reply(200, kOneMessage),
             reply(
                 400,
                 R"({"__type":"com.amazonaws.sqs#ReceiptHandleIsInvalid","message":"The input receipt handle is invalid."})")},
            "ReceiptHandleIsInvalid: The input receipt handle is invalid. (HTTP status 400)"},
        FailureCase{"DeleteUnreachable",
                    {reply(200, kOneMessage), failure("Connection reset by peer")},
                    "Connection reset by peer"}),
    [](const testing::TestParamInfo<FailureCase>& p) { return p.param.Name; });

// A failed delete withholds the body. The same message is returned later, on the receive whose
// delete succeeds.
TEST(SQSJobsTest, AMessageWhoseDeleteFailedIsPrintedWhenItComesBack) {
    test::ScopedLogCapture log;
    FakeHttp http({reply(200, kOneMessage), failure("Connection reset by peer"),
                   reply(200, kOneMessage), reply(200, "{}")});
    SQSJobs jobs("us-east-1", kUrl, kKey, kSecret, http, envOf({}));
    EXPECT_EQ(jobs.Get({}), "");
    EXPECT_EQ(jobs.Get({}), "XlhBXlha");
}

// parseReceiveReply takes the first element of Messages and ignores a "Body" nested inside it. It
// also skips a 100000-deep array in an unrelated member without failing.
TEST(SQSJobsTest, OnlyTheFirstMessageCountsAndDeeplyNestedRepliesAreHarmless) {
    const std::string nested = std::string(100000, '[') + std::string(100000, ']');
    auto got = parseReceiveReply(HttpReply{
        200, R"({"Junk":)" + nested +
                 R"(,"Messages":[{"Body":"first","ReceiptHandle":"a","Attr":{"Body":"no"}},)"
                 R"({"Body":"second","ReceiptHandle":"b"}]})"});
    ASSERT_THAT(got, IsOk());
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->Body, "first");
    EXPECT_EQ((*got)->ReceiptHandle, "a");
}

// Settings are checked before any request is sent. An empty region, or a URL that is not http(s)
// with a host, or one that carries user info, is logged on each Get and nothing is sent.
TEST(SQSJobsTest, SettingsThatCannotWorkMakeNoRequest) {
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"", kUrl, "no region given for the queue"},
        {"us-east-1", "", R"(queue URL "" is not an http or https URL with a host)"},
        {"us-east-1", "sqs.us-east-1.amazonaws.com/1/q",
         R"(queue URL "sqs.us-east-1.amazonaws.com/1/q" is not an http or https URL with a host)"},
        {"us-east-1", "ftp://127.0.0.1/1/q",
         R"(queue URL "ftp://127.0.0.1/1/q" is not an http or https URL with a host)"},
        {"us-east-1", "http:///1/q",
         R"(queue URL "http:///1/q" is not an http or https URL with a host)"},
        {"us-east-1", "http://user:pw@127.0.0.1/1/q",
         R"(queue URL "http://user:pw@127.0.0.1/1/q" is not an http or https URL with a host)"},
    };
    for (const auto& [region, url, error] : cases) {
        test::ScopedLogCapture log;
        FakeHttp http;
        SQSJobs jobs(region, url, kKey, kSecret, http, envOf({}));
        EXPECT_EQ(jobs.Get({}), "");
        EXPECT_THAT(log->Messages(),
                    ElementsAre("Getting label from queue at: " + url, kRecv + error));
        EXPECT_THAT(http.Requests(), IsEmpty());
    }
    // An uppercase scheme is accepted and lowercased, the host's case and port are kept, the query
    // is dropped and a "/" is added.
    EXPECT_THAT(sqsEndpoint("HTTPS://Host.Example:8443?x"),
                testing::Optional(std::string("https://Host.Example:8443/")));
}

// The answer spins until the request's cancel flag is set by the stop. The cancelled long poll
// then returns "" and logs nothing beyond the URL line.
TEST(SQSJobsTest, AStopEndsTheLongPollWithoutALine) {
    test::ScopedLogCapture log;
    FakeHttp http({[](const HttpRequest& req) -> Result<HttpReply> {
        while (!req.Cancel->load()) {
            std::this_thread::sleep_for(1ms);
        }
        return Fail("http: cancelled");
    }});
    SQSJobs jobs("us-east-1", kUrl, kKey, kSecret, http, envOf({}));
    std::stop_source stop;
    std::jthread stopper([&] {
        while (http.Requests().empty()) {
            std::this_thread::sleep_for(1ms);
        }
        stop.request_stop();
    });
    EXPECT_EQ(jobs.Get(stop.get_token()), "");
    EXPECT_THAT(log->Messages(), ElementsAre("Getting label from queue at: " + kUrl));
}

// Each test gets its own temp folder, named by process id and test name, with an .aws subfolder so
// the folder can serve as HOME; TearDown removes it.
class CredentialsTest : public testing::Test {
protected:
    void SetUp() override {
        folder_ = std::filesystem::temp_directory_path() /
                  ("tb-creds-" + std::to_string(::getpid()) + "-" +
                   testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(folder_ / ".aws");
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    // Writes text to a file under the folder and returns its path.
    std::string write(const std::string& name, const std::string& text) {
        const auto path = folder_ / name;
        std::ofstream(path) << text;
        return path.string();
    }

    std::filesystem::path folder_;
};

// The queue entry's key and secret win only as a pair. If either is empty, both come from
// AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY.
TEST_F(CredentialsTest, FixedPairWinsOnlyWhenBothAreSet) {
    const auto env =
        envOf({{"AWS_ACCESS_KEY_ID", "ENVKEY"}, {"AWS_SECRET_ACCESS_KEY", "envsecret"}});
    auto fixed = lookupCredentials("K", "S", env);
    ASSERT_THAT(fixed, IsOk());
    EXPECT_EQ(fixed->AccessKey, "K");
    EXPECT_EQ(fixed->SecretKey, "S");
    for (const auto& [k, s] : {std::pair{"K", ""}, std::pair{"", "S"}}) {
        auto fromEnv = lookupCredentials(k, s, env);
        ASSERT_THAT(fromEnv, IsOk());
        EXPECT_EQ(fromEnv->AccessKey, "ENVKEY");
        EXPECT_EQ(fromEnv->SecretKey, "envsecret");
    }
}

// With no fixed pair, environment credentials are used and AWS_SESSION_TOKEN is sent as
// X-Amz-Security-Token.
TEST_F(CredentialsTest, EnvironmentWithSessionTokenSignsWithTheToken) {
    test::ScopedLogCapture log;
    FakeHttp http({reply(200, "{}")});
    SQSJobs jobs("us-east-1", kUrl, "", "", http,
                 envOf({{"AWS_ACCESS_KEY_ID", "ENVKEY"},
                        {"AWS_SECRET_ACCESS_KEY", "envsecret"},
                        {"AWS_SESSION_TOKEN", "tok"}}));
    EXPECT_EQ(jobs.Get({}), "");
    ASSERT_EQ(http.Requests().size(), 1U);
    EXPECT_EQ(http.Requests()[0].AwsAccessKey, "ENVKEY");
    EXPECT_EQ(http.Requests()[0].AwsSecretKey, "envsecret");
    EXPECT_EQ(header(http.Requests()[0], "X-Amz-Security-Token"), "tok");
}

// The credentials file may contain '#' and ';' comment lines, CRLF line ends, spaces around keys
// and values, and key names in any case. Values split at the first '=' only, so "ship=secret"
// stays whole. AWS_PROFILE picks the section, "default" otherwise, and AWS_SHARED_CREDENTIALS_FILE
// replaces HOME/.aws/credentials.
TEST_F(CredentialsTest, SharedFileByProfile) {
    write(".aws/credentials",
          "# comment\n[default]\naws_access_key_id = DEFKEY\naws_secret_access_key=defsecret\n"
          "\n[ship]\r\n  AWS_Access_Key_Id = SHIPKEY \r\n; note\naws_secret_access_key = "
          "ship=secret\naws_session_token = shiptoken\n[empty]\naws_access_key_id = X\n");
    const std::string home = folder_.string();
    auto byDefault = lookupCredentials("", "", envOf({{"HOME", home}}));
    ASSERT_THAT(byDefault, IsOk());
    EXPECT_EQ(byDefault->AccessKey, "DEFKEY");
    EXPECT_EQ(byDefault->SecretKey, "defsecret");
    EXPECT_EQ(byDefault->SessionToken, "");

    auto ship = lookupCredentials("", "", envOf({{"HOME", home}, {"AWS_PROFILE", "ship"}}));
    ASSERT_THAT(ship, IsOk());
    EXPECT_EQ(ship->AccessKey, "SHIPKEY");
    EXPECT_EQ(ship->SecretKey, "ship=secret");
    EXPECT_EQ(ship->SessionToken, "shiptoken");

    const std::string other =
        write("other", "[default]\naws_access_key_id=O\naws_secret_access_key=o\n");
    auto named =
        lookupCredentials("", "", envOf({{"HOME", home}, {"AWS_SHARED_CREDENTIALS_FILE", other}}));
    ASSERT_THAT(named, IsOk());
    EXPECT_EQ(named->AccessKey, "O");

    EXPECT_EQ(parseSharedCredentials("[empty]\naws_access_key_id = X\n", "empty").error().Message,
              R"(profile "empty" has no aws_secret_access_key)");
    EXPECT_EQ(parseSharedCredentials("[a]\n", "b").error().Message, R"(no profile "b")");
}

// When no source works, the error gives each source's reason in order: queue entry, environment,
// shared file. It never repeats a key or secret value.
TEST_F(CredentialsTest, NothingFoundNamesEverySourceAndNoKey) {
    const std::string home = folder_.string();
    auto none = lookupCredentials(
        "AKIDONLYKEY", "", envOf({{"HOME", home}, {"AWS_SECRET_ACCESS_KEY", "lonely-secret"}}));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Message,
              "no AWS credentials found: queue entry: a key but no secret; environment: "
              "AWS_ACCESS_KEY_ID not set; shared credentials file: open " +
                  home + "/.aws/credentials: no such file or directory");
    EXPECT_THAT(none.error().Message,
                AllOf(Not(HasSubstr("AKIDONLYKEY")), Not(HasSubstr("lonely-secret"))));

    write(".aws/credentials", "[default]\naws_access_key_id = FILEKEY\n");
    auto partial = lookupCredentials("", "", envOf({{"HOME", home}}));
    ASSERT_FALSE(partial);
    EXPECT_EQ(partial.error().Message,
              "no AWS credentials found: queue entry: no key and no secret; environment: "
              "AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY not set; shared credentials file " +
                  home + "/.aws/credentials: profile \"default\" has no aws_secret_access_key");

    auto nowhere = lookupCredentials("", "S", envOf({}));
    ASSERT_FALSE(nowhere);
    EXPECT_THAT(nowhere.error().Message,
                HasSubstr("queue entry: a secret but no key; environment: AWS_ACCESS_KEY_ID and "
                          "AWS_SECRET_ACCESS_KEY not set; shared credentials file: neither "
                          "AWS_SHARED_CREDENTIALS_FILE nor HOME set"));
}

// A failed credential lookup is logged as a receive error, and no request is sent.
TEST_F(CredentialsTest, WithoutCredentialsAPollSendsNothing) {
    test::ScopedLogCapture log;
    FakeHttp http;
    SQSJobs jobs("us-east-1", kUrl, kKey, "", http,
                 envOf({{"HOME", folder_.string()}, {"AWS_EC2_METADATA_DISABLED", "true"}}));
    EXPECT_EQ(jobs.Get({}), "");
    EXPECT_THAT(http.Requests(), IsEmpty());
    ASSERT_EQ(log->Messages().size(), 2U);
    EXPECT_THAT(log->Messages()[1], testing::StartsWith(kRecv + "no AWS credentials found: "));
}

// Reads one HTTP request from the listening socket and answers 200 "{}".
std::string captureOneRequest(int listenFd) {
    // UniqueFd closes the accepted connection when this function returns.
    UniqueFd conn(::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC));
    std::string in;
    char buf[4096];
    // need stays npos until the header end is found. It then becomes the header length plus
    // Content-Length; headers ending at offset 300 with Content-Length: 125 give 300 + 4 + 125 =
    // 429. A closed or failing recv ends the loop early.
    std::size_t need = std::string::npos;
    while (need == std::string::npos || in.size() < need) {
        const ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
        if (n <= 0) {
            break;
        }
        in.append(buf, static_cast<std::size_t>(n));
        const auto end = in.find("\r\n\r\n");
        if (need == std::string::npos && end != std::string::npos) {
            const auto cl = in.find("Content-Length: ");
            need = end + 4 + (cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16)));
        }
    }
    // Connection: close tells the client that no further replies come on this socket.
    const std::string out = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    EXPECT_TRUE(WriteAll(conn.get(), out));
    return in;
}

// The real CurlHttpClient signs a receiveRequest and sends it to a local server that accepts one
// connection. Host and X-Amz-Date are forced so the signature can match the vector's host and
// time.
TEST(SigV4Test, OurReceiveRequestSignedByCurlMatchesTheAwsSignersVector) {
    // The vector was signed by the AWS SDK's signer for host 127.0.0.1:14599 at a fixed time; the
    // request goes to a free port and names that host.
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The zeroed port lets the kernel choose a free one, which getsockname reads back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd.get(), 1), 0);
    ASSERT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    const std::string local = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";

    auto req =
        receiveRequest(local, kUrl, "us-east-1", AwsCredentials{"AKIDEXAMPLE", "secret", ""});
    ASSERT_THAT(req, IsOk());
    EXPECT_EQ(
        req->Body,
        R"({"QueueUrl":"http://127.0.0.1:14566/000000000000/print-q","MaxNumberOfMessages":1,"VisibilityTimeout":1,"WaitTimeSeconds":20})");
    // Names the vector's host and time instead of the real port and clock.
    req->Headers.emplace_back("Host", "127.0.0.1:14599");
    req->Headers.emplace_back("X-Amz-Date", "20150830T123600Z");
    std::string seen;
    // The server takes exactly one connection. It is joined before seen is read, so seen is
    // complete.
    std::jthread server([&] { seen = captureOneRequest(fd.get()); });
    CurlHttpClient curl;
    auto got = curl.Send(*req);
    server.join();
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->Status, 200);
    EXPECT_THAT(seen, HasSubstr("POST / HTTP/1.1\r\n"));
    EXPECT_THAT(seen, HasSubstr("Credential=AKIDEXAMPLE/20150830/us-east-1/sqs/aws4_request"));
    // Exactly these four headers must be signed, in this order.
    EXPECT_THAT(seen, HasSubstr("SignedHeaders=content-type;host;x-amz-date;x-amz-target"));
    EXPECT_THAT(
        seen,
        HasSubstr("Signature=a6723ee61dab4cc588f53a789182be30239e83c13e96dc9e67ad2676bf9a43c1"));
    // The secret key must not appear anywhere in what was sent.
    EXPECT_THAT(seen, Not(HasSubstr("secret")));
}

}  // namespace
}  // namespace tb::queue
