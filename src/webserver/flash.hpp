#pragma once
// One-time messages carried by the browser in a cookie from the request that sets them to the
// next page that reads them.

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "webserver/http_message.hpp"

namespace tb::webserver {

inline constexpr std::string_view kAlertSuccess = "alert-success";
inline constexpr std::string_view kAlertWarning = "alert-warning";

// Adds the cookie `name` holding `value` in URL-safe base64, with Path "/".
void SetFlash(Response& res, std::string_view name, std::string_view value);

// The flash `name` of the request, deleted in the reply. No such cookie: empty and no error, the
// reply untouched. A value that does not decode: empty and the decoder's error, the cookie kept.
[[nodiscard]] Result<std::string> GetFlash(Response& res, const Request& req,
                                           std::string_view name);

}  // namespace tb::webserver
