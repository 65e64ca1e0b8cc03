#pragma once
// Request cookies and reply cookies, as the login and the flash messages use them.

#include <optional>
#include <string>
#include <string_view>

#include "webserver/http_message.hpp"

namespace tb::webserver {

// The value of the first cookie named `name` (exact case) in the request's "Cookie" headers,
// with surrounding double quotes removed; nullopt when there is none.
[[nodiscard]] std::optional<std::string> CookieValue(const Headers& h, std::string_view name);

// Adds a "Set-Cookie" header: name=value and the attributes (e.g. "Path=/; HttpOnly").
void AddCookie(Response& res, std::string_view name, std::string_view value,
               std::string_view attributes);

}  // namespace tb::webserver
