#pragma once
// The operator interface's handlers by name, for the front end and its tests: the pages, the
// login, the printer and status endpoints.

#include <map>
#include <string>
#include <string_view>

#include "webserver/handlers.hpp"

namespace tb::webserver {

// The login page and the login.
void login(Context& ctx, Request& req, Response& res);
void loginPost(Context& ctx, Request& req, Response& res);

// The home page (GET and every other method but POST on "/").
void homePage(Context& ctx, Request& req, Response& res);
void editConfigGet(Context& ctx, Request& req, Response& res);
void editConfigPost(Context& ctx, Request& req, Response& res);
void testLabelGet(Context& ctx, Request& req, Response& res);
void staticFiles(Context& ctx, Request& req, Response& res);

void setPrinter(Context& ctx, Request& req, Response& res);
void getPrinters(Context& ctx, Request& req, Response& res);
void heartBeatPost(Context& ctx, Request& req, Response& res);
void shutdown(Context& ctx, Request& req, Response& res);

// The printer name of a "/printer/..." path (already decoded once by the HTTP layer): decoded a
// second time as a query component, or left as it is when that fails.
[[nodiscard]] std::string parsePrinterNameFromURL(std::string_view path);

// The home page's tracking image address with the query made of `params` (sorted by key, each
// part escaped); empty when the build names no tracking host.
[[nodiscard]] std::string buildTrackingPixel(const std::map<std::string, std::string>& params);

// The content type of a static file by its extension; empty when the table does not know it.
[[nodiscard]] std::string_view contentTypeFor(std::string_view path);

// The first value of a field of the request's body, never of its URL query.
[[nodiscard]] std::string BodyValue(Request& req, std::string_view name);

}  // namespace tb::webserver
