#pragma once
// The header sets and reply forms every handler uses.

#include <string_view>

#include "webserver/http_message.hpp"

namespace tb::webserver {

// "Access-Control-Allow-Origin" "*" with the allowed methods and request headers.
void SetFullCors(Headers& h);
// "Access-Control-Allow-Origin" "*" alone.
void SetOpenOrigin(Headers& h);

// Status `status`, a plain-text body `text` and a line feed. After the commit only the text is
// added.
void ErrorReply(Response& res, unsigned status, std::string_view text);

// A redirect to `target` (302 unless `status` says otherwise). A target without scheme and host
// that does not begin with "/" is resolved against the folder of the request's path. A GET
// also gets a short HTML body linking to the target.
void Redirect(Response& res, const Request& req, std::string_view target, unsigned status = 302);
// The same with a "Location" value taken as it is.
void RedirectTo(Response& res, const Request& req, const std::string& location, unsigned status);

}  // namespace tb::webserver
