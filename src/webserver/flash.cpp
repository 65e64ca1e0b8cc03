#include "webserver/flash.hpp"

#include "common/base64.hpp"
#include "webserver/cookies.hpp"

namespace tb::webserver {

void SetFlash(Response& res, std::string_view name, std::string_view value) {
    AddCookie(res, name, EncodeBase64Url(value), "Path=/");
}

Result<std::string> GetFlash(Response& res, const Request& req, std::string_view name) {
    const auto cookie = CookieValue(req.Header, name);
    if (!cookie) {
        return std::string();
    }
    auto value = DecodeBase64Url(*cookie);
    if (!value) {
        return value;
    }
    AddCookie(res, name, "", "Path=/; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=0");
    return value;
}

}  // namespace tb::webserver
