/*
 * Performs HTTP exchanges through libcurl: Send makes a fresh easy handle, sets it from the
 * request, and runs it with two callbacks that share one Transfer, one collecting the body up to a
 * cap and one checking the cancel flag. Curl's result, the cap and the cancel flag are then turned
 * into a reply or an error text. CheckUrl only parses a URL with libcurl's URL API and sends
 * nothing.
 */
#include "common/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <array>
#include <memory>
#include <mutex>

namespace tb {

namespace {

struct CurlDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// State shared by both callbacks through the pointers handed to curl; it lives on Send's stack, so
// it outlives curl_easy_perform.
struct Transfer {
    std::string Body;
    std::size_t Cap = 0;
    bool OverCap = false;
    const std::atomic<bool>* Cancel = nullptr;
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // Subtracting instead of adding cannot overflow, as Body never exceeds Cap: with Cap 10 and 8
    // bytes kept, a 3-byte chunk stops the transfer.
    if (n > t->Cap - t->Body.size()) {
        t->OverCap = true;
        return 0;  // ends the transfer with a write error
    }
    t->Body.append(data, n);
    return n;
}

// Curl calls this about once a second even when the transfer is idle; a nonzero return aborts it
// with CURLE_ABORTED_BY_CALLBACK.
int onProgress(void* user, curl_off_t /*dltotal*/, curl_off_t /*dlnow*/, curl_off_t /*ultotal*/,
               curl_off_t /*ulnow*/) {
    const auto* t = static_cast<const Transfer*>(user);
    return t->Cancel != nullptr && t->Cancel->load() ? 1 : 0;
}

long millis(std::chrono::milliseconds d) { return d.count(); }

}  // namespace

CurlHttpClient::CurlHttpClient() {
    static std::once_flag once;
    // curl_global_init must run before any handle exists and is not itself thread-safe, hence
    // call_once.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<HttpReply> CurlHttpClient::Send(const HttpRequest& req) {
    const std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
    if (!h) {
        return Fail("http: cannot make a client");
    }
    if (req.Url.find('\0') != std::string::npos) {
        return Fail("http: URL holds a NUL byte");  // curl would go to the part before it
    }
    CURL* c = h.get();
    Transfer t;
    t.Cap = req.MaxReplyBytes;
    t.Cancel = req.Cancel;
    std::array<char, CURL_ERROR_SIZE> error{};

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    for (const auto& [name, value] : req.Headers) {
        // "Name:" alone would remove a header curl adds; "Name;" sends it empty.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (grown == nullptr) {
            return Fail("http: out of memory");
        }
        // curl_slist_append returns the grown list built on the old nodes, so ownership is dropped
        // before reset; resetting first would free the nodes just kept. On failure the old list
        // stays owned and is freed on return.
        static_cast<void>(headers.release());
        headers.reset(grown);
    }

    curl_easy_setopt(c, CURLOPT_URL, req.Url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Timeouts without signals, which a multithreaded process needs.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error.data());
    // The size is given so a body holding NUL bytes goes whole; a POST with an empty body still
    // sends a zero-length one.
    if (req.Method == "POST" || !req.Body.empty()) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.Body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
    }
    if (req.Method != "POST" && req.Method != "GET") {
        // A custom method stays one across redirects; POST is left to curl, which turns it into
        // a GET on 301-303 as browsers do.
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, millis(req.ConnectTimeout));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, millis(req.TotalTimeout));
    if (req.FollowRedirects) {
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    }
    if (!req.CaFile.empty()) {
        curl_easy_setopt(c, CURLOPT_CAINFO, req.CaFile.c_str());
    }
    std::string userPwd;
    if (!req.AwsSigV4.empty()) {
        userPwd = req.AwsAccessKey + ":" + req.AwsSecretKey;
        curl_easy_setopt(c, CURLOPT_AWS_SIGV4, req.AwsSigV4.c_str());
        curl_easy_setopt(c, CURLOPT_USERPWD, userPwd.c_str());
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

    const CURLcode rc = curl_easy_perform(c);
    // Checked first, because curl reports a refused chunk as a plain write error.
    if (t.OverCap) {
        return Fail(fmt::format("http: reply larger than {} bytes", req.MaxReplyBytes));
    }
    if (rc == CURLE_ABORTED_BY_CALLBACK) {
        return Fail("http: cancelled");
    }
    if (rc != CURLE_OK) {
        // Curl's error buffer holds the more specific text; the generic text for the code is the
        // fallback.
        return Fail(error[0] != '\0' ? std::string(error.data()) : curl_easy_strerror(rc));
    }
    HttpReply reply;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.Status);
    reply.Body = std::move(t.Body);
    return reply;
}

Status CheckUrl(const std::string& url) {
    const std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u) {
        return Fail("http: out of memory");
    }
    // A NUL would end the text early and leave a different, valid-looking URL.
    const CURLUcode rc =
        url.find('\0') != std::string::npos
            ? CURLUE_MALFORMED_INPUT
            : curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) {
        return Fail(curl_url_strerror(rc));
    }
    return {};
}

HttpClient& DefaultHttpClient() {
    static CurlHttpClient client;
    return client;
}

}  // namespace tb
