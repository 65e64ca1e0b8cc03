#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>

#include "common/base64.hpp"
#include "common/log.hpp"
#include "tbprint/printer.hpp"
#include "util/sniff.hpp"
#include "webserver/cookies.hpp"
#include "webserver/handlers_private.hpp"
#include "webserver/operator_private.hpp"
#include "webserver/reply.hpp"
#include "zpl/packlist.hpp"
#include "zpl/zpl.hpp"

namespace tb::webserver {

namespace {

// A decimal number as form fields carry it: an optional sign, no blanks, nothing after it.
std::optional<double> parseFloat(std::string_view s) {
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (!s.empty() && s.front() == '-') {
            return std::nullopt;
        }
    }
    double v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) {
        return std::nullopt;
    }
    return v;
}

// A decimal integer; values beyond the int range are held at its ends.
std::optional<int> parseInt(std::string_view s) {
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (!s.empty() && s.front() == '-') {
            return std::nullopt;
        }
    }
    long long v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) {
        return std::nullopt;
    }
    if (v > std::numeric_limits<int>::max()) {
        return std::numeric_limits<int>::max();
    }
    if (v < std::numeric_limits<int>::min()) {
        return std::numeric_limits<int>::min();
    }
    return static_cast<int>(v);
}

}  // namespace

bool isAuthenticated(const Context& ctx, const Request& req) {
    if (ctx.Config.Username.empty()) {
        return true;
    }
    const auto token = CookieValue(req.Header, kLoginCookie);
    return token && ctx.Logins && ctx.Logins->Contains(*token);
}

const Form& formOf(Request& req) {
    if (!req.ParsedForm) {
        const auto type = req.Header.Get("Content-Type");
        req.ParsedForm = std::make_shared<Form>(
            ReadForm(req.Method, req.Query, type.value_or(std::string_view()), req.Body));
    }
    return *req.ParsedForm;
}

void countLabel(Context& ctx) {
    const std::int64_t n = ctx.LabelsPrinted.fetch_add(1) + 1;
    TB_LOG("Number of labels printed increased to: {}", n);
}

bool isOpenToOtherSites(std::string_view path) {
    return path == "/" || path == "/packlist" || path == "/printers" || path == "/info";
}

void home(Context& ctx, Request& req, Response& res) {
    SetFullCors(res.Header());
    if (!isAuthenticated(ctx, req)) {
        Redirect(res, req, "/login");
        return;
    }
    homePage(ctx, req, res);
}

void homePost(Context& ctx, Request& req, Response& res) {
    SetFullCors(res.Header());
    if (!isAuthenticated(ctx, req)) {
        Redirect(res, req, "/login");
        return;
    }
    printPost(ctx, req, res);
}

void printPost(Context& ctx, Request& req, Response& res) {
    SetFullCors(res.Header());
    printAllLabelsFromFormKey(ctx, "file", req, res);
    printAllLabelsFromFormKey(ctx, "label[]", req, res);
    printAllLabelsFromFormKey(ctx, "label", req, res);
    if (const auto target = formOf(req).Get("redirect_url"); !target.empty()) {
        Redirect(res, req, target);
    }
}

void printAllLabelsFromFormKey(Context& ctx, std::string_view key, Request& req, Response& res) {
    if (key == "file") {
        printLabel(ctx, key, "", req, res);
    }
    // Copied: the values must not move while printLabel reads the form.
    const std::vector<std::string> values = formOf(req).Values(key);
    for (const auto& v : values) {
        printLabel(ctx, key, v, req, res);
    }
}

void printLabel(Context& ctx, std::string_view key, std::string_view value, Request& req,
                Response& res) {
    const Form& form = formOf(req);
    std::string printerName(form.Get("printer"));
    if (printerName.empty()) {
        printerName = ctx.Config.Printer();
    }

    zpl::ImageLabelOptions options;
    options.WidthInch = parseFloat(form.Get("label_width")).value_or(0);
    options.HeightInch = parseFloat(form.Get("label_height")).value_or(0);
    options.Dpi = parseInt(form.Get("dpi")).value_or(0);
    const auto x = form.Get("starting_point_x");
    const auto y = form.Get("starting_point_y");
    if (!x.empty() && !y.empty()) {
        options.StartingPoint = zpl::Position{parseInt(x).value_or(0), parseInt(y).value_or(0)};
    }

    std::string payload;
    if (key == "file") {
        payload = readContentsOfFormFile("file", req);
    } else {
        auto decoded = DecodeBase64(value);
        if (!decoded) {
            TB_LOG("Unable to decode label");
            ErrorReply(res, 500, "Label was not valid base64");
            return;
        }
        payload = std::move(*decoded);
    }
    if (payload.empty()) {
        return;
    }

    const tbprint::Printer printer(printerName, ctx.Commands);
    if (util::IsPDFFile(payload)) {
        TB_LOG("Detected PDF, sending to printer without raw option");
        printer.Print(payload);
    } else if (util::IsImageFile(payload)) {
        TB_LOG("Detected graphic image, converting to 4x6");
        auto label = zpl::RenderImageLabel(payload, options);
        if (!label) {
            return;  // the renderer has logged why
        }
        TB_LOG("{}", *label);
        printer.PrintRaw(*label);
    } else {
        TB_LOG("{}", payload);
        printer.PrintRaw(payload);
    }
    countLabel(ctx);
}

std::string readContentsOfFormFile(std::string_view name, Request& req) {
    const FileUpload* file = formOf(req).File(name);
    if (file == nullptr) {
        return {};
    }
    auto content = file->ReadAll();
    if (!content) {
        TB_LOG("{}", content.error().Message);
        return {};
    }
    return std::move(*content);
}

void printPacklist(Context& ctx, Request& req, Response& res) {
    SetOpenOrigin(res.Header());
    res.Header().Set("Content-Type", "application/json");

    const zpl::PackListDecode decoded =
        req.BodyTooLarge ? zpl::PackListDecode{{}, Fail("http: request body too large"), 0}
                         : zpl::DecodePackList(req.Body);
    nlohmann::ordered_json reply;
    reply["Status"] = decoded.Outcome ? "OK" : "Error";
    reply["Message"] = decoded.Outcome ? std::string() : decoded.Outcome.error().Message;

    if (decoded.Outcome) {
        const std::string label = decoded.List.Generate();
        TB_LOG("{}", label);
        const std::string printerName =
            decoded.List.Printer.empty() ? ctx.Config.Printer() : decoded.List.Printer;
        TB_LOG("Sending print job to: printer: `{}`", printerName);
        tbprint::Printer(printerName, ctx.Commands).PrintRaw(label);
        countLabel(ctx);
    } else {
        // A slip from a body that did not decode would print wrong or blank: nothing is printed.
        TB_LOG("Packing slip not printed: {}", decoded.Outcome.error().Message);
    }
    // Replacing invalid UTF-8 instead of failing: the writer never throws.
    res.Write(reply.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void infoGet(Context& ctx, Request& /*req*/, Response& res) {
    SetOpenOrigin(res.Header());
    res.Header().Set("Content-Type", "application/json");
    nlohmann::ordered_json info;
    info["application"] = "Tallowbird Print Server";
    info["build_date"] = ctx.Config.BuildDate;
    info["version"] = ctx.Config.Version;
    res.Write(info.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace tb::webserver
