#pragma once
// The handlers by name, for the front end and its tests.

#include <string>
#include <string_view>
#include <vector>

#include "webserver/forms.hpp"
#include "webserver/handlers.hpp"
#include "zpl/zpl.hpp"

namespace tb::webserver {

// The login rule: true when no user name is configured or the request carries a valid token.
[[nodiscard]] bool isAuthenticated(const Context& ctx, const Request& req);

// The request's form fields, read once and kept with the request.
const Form& formOf(Request& req);

void home(Context& ctx, Request& req, Response& res);
void homePost(Context& ctx, Request& req, Response& res);
// How every label of one request prints, read once from its form.
struct PrintOptions {
    std::string Printer;  // the form's "printer", else the configured one
    zpl::ImageLabelOptions Image;
};
[[nodiscard]] PrintOptions printOptions(const Context& ctx, const Form& form);

// One value that may print: the upload, or a base64 text of "label[]" or "label".
struct LabelValue {
    std::string_view Field;
    std::size_t Index;        // among the field's values
    std::string_view Base64;  // into the form; empty for the upload
    bool Upload;
};
// In print order: the upload (repeated once per plain "file" value), every "label[]" value, then
// every "label" value. Views into `form`, which must outlive them.
[[nodiscard]] std::vector<LabelValue> labelValues(const Form& form);

// The label endpoint: decides the options and the values, then prints each.
void printPost(Context& ctx, Request& req, Response& res);
// Prints one payload that is not empty: as a document, as an image label or raw.
void printOne(Context& ctx, const PrintOptions& options, std::string_view payload);
[[nodiscard]] std::string readContentsOfFormFile(std::string_view name, Request& req);
void printPacklist(Context& ctx, Request& req, Response& res);
void infoGet(Context& ctx, Request& req, Response& res);

// Adds one to the label counter and logs the new count.
void countLabel(Context& ctx);

// The four routes that web pages on other sites may call.
[[nodiscard]] bool isOpenToOtherSites(std::string_view path);

}  // namespace tb::webserver
