#include "webserver/cross_site.hpp"

#include <string_view>

#include "common/log.hpp"
#include "common/quote.hpp"
#include "webserver/reply.hpp"

namespace tb::webserver {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// "host:port" with the port always written, the default one for `scheme` when absent.
std::string authorityWithPort(std::string_view authority, std::string_view scheme) {
    const std::string a = lower(authority);
    const auto bracket = a.rfind(']');
    const auto colon = a.rfind(':');
    const bool hasPort =
        colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
    if (hasPort) {
        return a;
    }
    return a + (scheme == "https" ? ":443" : ":80");
}

// The "scheme://host[:port]" part of an absolute address, as "host:port"; nullopt when the text
// is not such an address.
std::optional<std::string> originAuthority(std::string_view url) {
    const auto sep = url.find("://");
    if (sep == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string scheme = lower(url.substr(0, sep));
    std::string_view rest = url.substr(sep + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
        rest = rest.substr(at + 1);
    }
    if (rest.empty() || (scheme != "http" && scheme != "https")) {
        return std::nullopt;
    }
    return authorityWithPort(rest, scheme);
}

}  // namespace

std::optional<std::string> CrossSiteSource(const Request& req) {
    if (const auto site = req.Header.Get("Sec-Fetch-Site");
        site && EqualsIgnoreCase(*site, "cross-site")) {
        return "Sec-Fetch-Site: cross-site";
    }
    const std::string host =
        authorityWithPort(req.Header.Get("Host").value_or(""), req.Tls ? "https" : "http");
    for (const std::string_view name : {"Origin", "Referer"}) {
        const auto value = req.Header.Get(name);
        if (!value) {
            continue;
        }
        // The browser says where the request comes from; the first header it sends decides.
        const auto from = originAuthority(*value);
        if (!from || *from != host) {
            return std::string(name) + ": " + std::string(*value);
        }
        return std::nullopt;
    }
    return std::nullopt;
}

bool RefuseCrossSite(const Request& req, Response& res) {
    const auto source = CrossSiteSource(req);
    if (!source) {
        return false;
    }
    TB_LOG("Refused a request from another site: {} {} ({})", req.Method, req.Path, *source);
    ErrorReply(res, 403, "403 Forbidden: this request must come from the print server's own pages");
    return true;
}

}  // namespace tb::webserver
