#pragma once
// The route table shared by the HTTP and HTTPS servers and the path rules in front of it: request
// targets are decoded, made canonical (a 301 to the clean path otherwise), "/tree" is sent to
// "/tree/" when only the subtree is registered, and the longest matching pattern wins. Pure: no
// sockets; the server turns a decision into a reply.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace tb::webserver {

// A request target split into its percent-decoded path and its raw (still encoded) query.
struct RequestTarget {
    std::string Path;
    std::string RawQuery;
};

// Accepts origin form ("/a/b?x=1"), absolute form ("http://host/a?x=1", whose path may be empty)
// and "*". Errors: "invalid URI for request", "invalid control character in URL",
// "invalid URL escape \"%zz\"".
[[nodiscard]] Result<RequestTarget> ParseRequestTarget(std::string_view target);

// The canonical form of a decoded path: rooted, "." and ".." segments resolved, repeated slashes
// collapsed, a trailing slash kept ("" -> "/", "/a/../b/" -> "/b/", "/a/." -> "/a").
[[nodiscard]] std::string CleanPath(std::string_view path);

// Percent-encodes a decoded path for a "Location" header; "/" and the sub-delimiters stay.
[[nodiscard]] std::string EscapePath(std::string_view path);

// The "Location" value for a handler's redirect to `target` from a request for `requestPath`
// (decoded): a target without scheme or host is resolved against the folder of `requestPath`
// and cleaned (trailing slash and query kept); bytes above 0x7f are percent-encoded.
[[nodiscard]] std::string ResolveRedirect(std::string_view requestPath, std::string_view target);

// What to do with a request, before any handler runs.
enum class RouteAction {
    Redirect,  // 301 to `Location` (escaped path, "?" and the query when there is one)
    Dispatch,  // run the route with index `Route`, registered under `Pattern`
    NoRoute,   // nothing matches ("/" is not registered): 404
};

struct RouteDecision {
    RouteAction Action = RouteAction::NoRoute;
    std::string Location;
    std::size_t Route = 0;
    std::string Pattern;
};

// Patterns in registration order. A pattern ending in "/" is a subtree and matches every path
// that begins with it; any other pattern matches only its own path. Filled once, then read-only:
// concurrent Route calls are safe.
class RouteTable {
public:
    // The index of the new route. Errors: "http: invalid pattern" (empty or not rooted),
    // "http: multiple registrations for <pattern>".
    [[nodiscard]] Result<std::size_t> Add(std::string pattern);

    // `path` is the decoded request path, `rawQuery` the raw query.
    [[nodiscard]] RouteDecision Route(std::string_view path, std::string_view rawQuery) const;

    // The route for an already canonical path (exact pattern first, else the longest subtree).
    [[nodiscard]] std::optional<std::size_t> Match(std::string_view path) const;

    [[nodiscard]] const std::string& Pattern(std::size_t route) const { return patterns_[route]; }
    [[nodiscard]] std::size_t Size() const { return patterns_.size(); }

private:
    std::vector<std::string> patterns_;
    std::vector<std::size_t> subtreesByLength_;  // indices of subtree patterns, longest first
};

// The route table with a handler per route; a route may name a second handler that takes
// requests whose method is exactly "POST" (every other method goes to the page handler).
template <class Handler>
class Router {
public:
    struct Decision {
        RouteAction Action = RouteAction::NoRoute;
        std::string Location;             // Redirect only
        std::string Pattern;              // Dispatch only
        const Handler* Target = nullptr;  // Dispatch only: the page or the POST handler
    };

    [[nodiscard]] Status Handle(std::string pattern, Handler page,
                                std::optional<Handler> post = std::nullopt) {
        auto index = table_.Add(std::move(pattern));
        if (!index) {
            return tl::unexpected(index.error());
        }
        routes_.push_back(Entry{std::move(page), std::move(post)});
        return {};
    }

    [[nodiscard]] Decision Route(std::string_view method, std::string_view path,
                                 std::string_view rawQuery) const {
        RouteDecision d = table_.Route(path, rawQuery);
        Decision out;
        out.Action = d.Action;
        out.Location = std::move(d.Location);
        if (d.Action == RouteAction::Dispatch) {
            const Entry& e = routes_[d.Route];
            out.Pattern = std::move(d.Pattern);
            out.Target = (method == "POST" && e.Post) ? &*e.Post : &e.Page;
        }
        return out;
    }

    [[nodiscard]] const RouteTable& Table() const { return table_; }

private:
    struct Entry {
        Handler Page;
        std::optional<Handler> Post;
    };
    RouteTable table_;
    std::vector<Entry> routes_;
};

}  // namespace tb::webserver
