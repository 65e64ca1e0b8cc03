#pragma once
// The handlers by name, for the front end and its tests.

#include <string>
#include <string_view>

#include "webserver/forms.hpp"
#include "webserver/handlers.hpp"

namespace tb::webserver {

// The login rule: true when no user name is configured or the request carries a valid token.
[[nodiscard]] bool isAuthenticated(const Context& ctx, const Request& req);

// The request's form fields, read once and kept with the request.
const Form& formOf(Request& req);

void home(Context& ctx, Request& req, Response& res);
void homePost(Context& ctx, Request& req, Response& res);
void printPost(Context& ctx, Request& req, Response& res);
void printAllLabelsFromFormKey(Context& ctx, std::string_view key, Request& req, Response& res);
void printLabel(Context& ctx, std::string_view key, std::string_view value, Request& req,
                Response& res);
[[nodiscard]] std::string readContentsOfFormFile(std::string_view name, Request& req);
void printPacklist(Context& ctx, Request& req, Response& res);
void infoGet(Context& ctx, Request& req, Response& res);

// Adds one to the label counter and logs the new count.
void countLabel(Context& ctx);

// The four routes that web pages on other sites may call.
[[nodiscard]] bool isOpenToOtherSites(std::string_view path);

}  // namespace tb::webserver
