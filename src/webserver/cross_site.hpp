#pragma once
// Requests that change the server's state come from the operator's own pages. A page of another
// site may make the browser send them too (a form, an image, a link), so those are refused.

#include <optional>
#include <string>

#include "webserver/http_message.hpp"

namespace tb::webserver {

// Why the request comes from another site, for the log; nullopt when nothing says it does.
// Another site: the browser marks it "Sec-Fetch-Site: cross-site", or its "Origin" (else its
// "Referer") names another host or port than the request's "Host" (an opaque "null"
// origin included).
[[nodiscard]] std::optional<std::string> CrossSiteSource(const Request& req);

// Answers 403 and logs when the request comes from another site; true when it did.
[[nodiscard]] bool RefuseCrossSite(const Request& req, Response& res);

}  // namespace tb::webserver
