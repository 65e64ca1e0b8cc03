/*
 * Decodes request targets, makes paths canonical and matches them against registered patterns,
 * with no socket work. ParseRequestTarget splits and decodes a raw target, and CleanPath and
 * cleanRooted reduce a decoded path to its lexical canonical form. RouteTable::Route uses that
 * form to choose between a redirect and Match, which looks for an exact pattern first and then the
 * longest subtree. ResolveRedirect and EscapePath build "Location" values: the first for a
 * handler's own redirect, the second for the table's canonical-path redirects.
 */
#include "webserver/route.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "common/quote.hpp"
#include "common/text.hpp"
#include "webserver/route_private.hpp"

namespace tb::webserver {
namespace {

bool hasControlByte(std::string_view s) {
    // Bytes below 0x20 and DEL count as control bytes; the cast to unsigned char keeps bytes above
    // 0x7f out of the "< 0x20" test.
    return std::any_of(s.begin(), s.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

// The length of a leading "scheme:" (0 when there is none; npos for a ":" first).
std::size_t schemeLength(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            continue;
        }
        if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
            if (i == 0) {
                return 0;
            }
            continue;
        }
        if (c == ':') {
            return i == 0 ? std::string_view::npos : i;
        }
        return 0;
    }
    return 0;
}

// An empty raw query adds nothing, so a request ending in a bare "?" loses it in the redirect.
std::string withQuery(std::string location, std::string_view rawQuery) {
    if (!rawQuery.empty()) {
        location += '?';
        location += rawQuery;
    }
    return location;
}

}  // namespace

std::string cleanRooted(std::string_view path) {
    std::vector<std::string_view> segments;
    std::size_t i = 0;
    // Using "<=" lets a final empty segment after a trailing slash be visited. The loop ends once
    // i passes the end, either from npos becoming size()+1 or from a slash at the last index.
    // Trace: "/a//../b/" yields "", "a", "", "..", "b", "": the ".." pops "a", so the result is
    // "/b".
    while (i <= path.size()) {
        std::size_t end = path.find('/', i);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        const std::string_view seg = path.substr(i, end - i);
        // A ".." at the root finds no segment to pop and is dropped, so the path never climbs
        // above "/".
        if (seg == "..") {
            if (!segments.empty()) {
                segments.pop_back();
            }
        } else if (!seg.empty() && seg != ".") {
            segments.push_back(seg);
        }
        i = end + 1;
    }
    std::string out;
    out.reserve(path.size() + 1);
    for (std::string_view seg : segments) {
        out += '/';
        out += seg;
    }
    if (out.empty()) {
        out = "/";
    }
    return out;
}

Result<std::string> unescapePath(std::string_view text) { return PercentDecode(text, false); }

// The order of checks sets which error wins: a control byte is reported before a bad scheme or bad
// escapes.
Result<RequestTarget> ParseRequestTarget(std::string_view target) {
    if (hasControlByte(target)) {
        return Fail("invalid control character in URL");
    }
    // The asterisk form is returned as its own path, with no decoding and no query.
    if (target == "*") {
        return RequestTarget{"*", ""};
    }
    std::string_view rest = target;
    const std::size_t scheme = schemeLength(rest);
    if (scheme == std::string_view::npos) {
        return Fail("invalid URI for request");
    }
    std::string_view query;
    if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
        query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    if (scheme > 0) {
        rest = rest.substr(scheme + 1);
        if (rest.starts_with("//")) {
            const std::size_t slash = rest.find('/', 2);
            rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
        } else if (!rest.starts_with("/")) {
            rest = {};  // opaque: no path
        }
    } else if (!rest.starts_with("/")) {
        return Fail("invalid URI for request");
    }
    // Only the path is decoded; the query stays raw for handlers to parse.
    auto path = unescapePath(rest);
    if (!path) {
        return tl::unexpected(path.error());
    }
    return RequestTarget{std::move(*path), std::string(query)};
}

// Traces: "a/./b/" becomes "/a/./b/", which cleans to "/a/b" and gets the slash back, giving
// "/a/b/". "/" stays "/" without a second slash.
std::string CleanPath(std::string_view path) {
    if (path.empty()) {
        return "/";
    }
    std::string rooted;
    if (path.front() != '/') {
        rooted = "/";
    }
    rooted += path;
    std::string clean = cleanRooted(rooted);
    if (rooted.back() == '/' && clean != "/") {
        clean += '/';
    }
    return clean;
}

std::string EscapePath(std::string_view path) {
    return PercentEncode(path, [](char c) {
        return IsAsciiAlnum(c) ||
               std::string_view("-_.~$&+,/:;=@").find(c) != std::string_view::npos;
    });
}

// Trace: for request "/a/b" and target "../c?x", the folder "/a/" gives "/a/../c?x". The query
// "?x" is set aside, "/a/../c" cleans to "/c", and the result is "/c?x".
std::string ResolveRedirect(std::string_view requestPath, std::string_view target) {
    std::string url(target);
    // Only a target that parses as an address without scheme and host is resolved; anything
    // else goes out as given.
    bool local = !hasControlByte(target) && schemeLength(target) == 0;
    // "//host/x" names a host and goes out unchanged. "///x" and "//?q" have an empty host and
    // stay local. A bare "//" finds no delimiter, so it is not local either.
    if (local && target.starts_with("//") && !target.starts_with("///")) {
        const std::size_t end = target.find_first_of("/?#", 2);
        local = end == 2;  // "//" followed by an empty host
    }
    if (local) {
        const std::string_view beforeFragment = target.substr(0, target.find('#'));
        const std::string_view pathPart = beforeFragment.substr(0, beforeFragment.find('?'));
        local = HasValidPercentEscapes(pathPart) &&
                HasValidPercentEscapes(target.substr(beforeFragment.size()));
        // "1a:b" is neither a scheme nor a path.
        if (!pathPart.starts_with("/") &&
            pathPart.substr(0, pathPart.find('/')).find(':') != std::string_view::npos) {
            local = false;
        }
    }
    if (local) {
        if (url.empty() || url.front() != '/') {
            std::string_view dir = requestPath.empty() ? std::string_view("/") : requestPath;
            // When requestPath has no '/', rfind gives npos and npos + 1 wraps to 0, so the folder
            // is empty and the target stays relative.
            dir = dir.substr(0, dir.rfind('/') + 1);
            url = std::string(dir) + url;
        }
        std::string query;
        if (const std::size_t q = url.find('?'); q != std::string::npos) {
            query = url.substr(q);
            url.resize(q);
        }
        const bool trailing = !url.empty() && url.back() == '/';
        if (url.empty() || url.front() != '/') {
            // Only reachable with an empty request folder; keep it relative.
            url = cleanRooted("/" + url).substr(1);
            if (url.empty()) {
                url = ".";
            }
        } else {
            url = cleanRooted(url);
        }
        if (trailing && url.back() != '/') {
            url += '/';
        }
        url += query;
    }
    // Local and non-local targets both pass through here, so even a target sent as given gets its
    // bytes above 0x7f encoded.
    return PercentEncode(url, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

Result<std::size_t> RouteTable::Add(std::string pattern) {
    // Patterns are compared byte for byte and never cleaned here, so "/a" and "/a/" are two
    // distinct registrations.
    if (pattern.empty() || pattern.front() != '/') {
        return Fail("http: invalid pattern");
    }
    if (std::find(patterns_.begin(), patterns_.end(), pattern) != patterns_.end()) {
        return Fail("http: multiple registrations for " + pattern);
    }
    const std::size_t index = patterns_.size();
    const bool subtree = pattern.back() == '/';
    patterns_.push_back(std::move(pattern));
    if (subtree) {
        subtreesByLength_.push_back(index);
        // The sort is stable, so subtrees of equal length keep their registration order; Match
        // then takes the earliest of them.
        std::stable_sort(subtreesByLength_.begin(), subtreesByLength_.end(),
                         [this](std::size_t a, std::size_t b) {
                             return patterns_[a].size() > patterns_[b].size();
                         });
    }
    return index;
}

std::optional<std::size_t> RouteTable::Match(std::string_view path) const {
    // An exact hit wins over every subtree, including a subtree pattern matched exactly (path
    // "/static/").
    for (std::size_t i = 0; i < patterns_.size(); ++i) {
        if (patterns_[i] == path) {
            return i;
        }
    }
    // Longest first means, with kRoutes, "/printer/x" goes to "/printer/" rather than "/"; a path
    // matching no subtree gives nullopt.
    for (const std::size_t i : subtreesByLength_) {
        if (path.starts_with(patterns_[i])) {
            return i;
        }
    }
    return std::nullopt;
}

RouteDecision RouteTable::Route(std::string_view path, std::string_view rawQuery) const {
    RouteDecision d;
    const std::string clean = CleanPath(path);
    // "/tree" goes to "/tree/" when only the subtree is registered; this comes before the
    // canonical-path redirect so "/static/." takes one hop, not two.
    const bool registered = std::find(patterns_.begin(), patterns_.end(), clean) != patterns_.end();
    // Trace: "/static/." cleans to "/static", which is unregistered while "/static/" is, so one
    // redirect goes straight to "/static/".
    if (!registered && clean.back() != '/' &&
        std::find(patterns_.begin(), patterns_.end(), clean + "/") != patterns_.end()) {
        d.Action = RouteAction::Redirect;
        d.Location = withQuery(EscapePath(clean + "/"), rawQuery);
        return d;
    }
    // Any path that cleaning changes is redirected, e.g. "/a//b" to "/a/b" or "login" to "/login".
    if (clean != path) {
        d.Action = RouteAction::Redirect;
        d.Location = withQuery(EscapePath(clean), rawQuery);
        return d;
    }
    // Here path equals clean. No match leaves the default NoRoute in d.
    if (auto route = Match(path)) {
        d.Action = RouteAction::Dispatch;
        d.Route = *route;
        d.Pattern = patterns_[*route];
    }
    return d;
}

}  // namespace tb::webserver
