/*
 * Helpers that fill in HTTP responses: CORS headers, plain-text error replies and redirects.
 * Redirect resolves a target against the request path, with an empty path taken as "/", and hands
 * the result to RedirectTo. RedirectTo sets Location and writes the status. It adds an HTML
 * content type for GET and HEAD, and a small link body for GET only, and only when the handler has
 * not already set its own content type.
 */
#include "webserver/reply.hpp"

#include <string>

#include "webserver/route.hpp"

namespace tb::webserver {

namespace {

// Each of & < > " ' becomes an entity, with quotes as numeric references, so the result can sit
// inside a double- or single-quoted attribute.
std::string htmlEscape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (const char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&#34;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string_view statusText(unsigned status) {
    // Only redirect codes have text here; any other status gives an empty link label.
    switch (status) {
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        default:
            return "";
    }
}

}  // namespace

void SetFullCors(Headers& h) {
    h.Set("Access-Control-Allow-Origin", "*");
    h.Set("Access-Control-Allow-Methods", "PUT, POST, GET, OPTIONS");
    h.Set("Access-Control-Allow-Headers",
          "Content-Type, Access-Control-Allow-Headers, Authorization, X-Requested-With, Accept");
}

void SetOpenOrigin(Headers& h) { h.Set("Access-Control-Allow-Origin", "*"); }

void ErrorReply(Response& res, unsigned status, std::string_view text) {
    Headers& h = res.Header();
    // A length set earlier would not match the error text written below, so it is removed.
    h.Erase("Content-Length");
    h.Set("Content-Type", "text/plain; charset=utf-8");
    h.Set("X-Content-Type-Options", "nosniff");
    // Headers are set before WriteHeader so they go out with the status.
    res.WriteHeader(status);
    res.Write(text);
    res.Write("\n");
}

void Redirect(Response& res, const Request& req, std::string_view target, unsigned status) {
    RedirectTo(res, req, ResolveRedirect(req.Path.empty() ? "/" : req.Path, target), status);
}

void RedirectTo(Response& res, const Request& req, const std::string& location, unsigned status) {
    Headers& h = res.Header();
    // A handler that chose its own content type keeps it, and its body.
    const bool hadType = h.Has("Content-Type");
    h.Set("Location", location);
    // HEAD gets the content type but no body, matching the GET reply's headers.
    if (!hadType && (req.Method == "GET" || req.Method == "HEAD")) {
        h.Set("Content-Type", "text/html; charset=utf-8");
    }
    res.WriteHeader(status);
    if (!hadType && req.Method == "GET") {
        res.Write("<a href=\"" + htmlEscape(location) + "\">" + std::string(statusText(status)) +
                  "</a>.\n\n");
    }
}

}  // namespace tb::webserver
