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
#include "webserver/media_type.hpp"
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

PrintOptions printOptions(const Context& ctx, const Form& form) {
    PrintOptions options;
    options.Printer = std::string(form.Get("printer"));
    if (options.Printer.empty()) {
        options.Printer = ctx.Config.Printer();
    }
    options.Image.WidthInch = parseFloat(form.Get("label_width")).value_or(0);
    options.Image.HeightInch = parseFloat(form.Get("label_height")).value_or(0);
    options.Image.Dpi = parseInt(form.Get("dpi")).value_or(0);
    const auto x = form.Get("starting_point_x");
    const auto y = form.Get("starting_point_y");
    if (!x.empty() && !y.empty()) {
        options.Image.StartingPoint =
            zpl::Position{parseInt(x).value_or(0), parseInt(y).value_or(0)};
    }
    return options;
}

std::vector<LabelValue> labelValues(const Form& form) {
    std::vector<LabelValue> values;
    // The upload once, then once more for every plain value sent under its name (a browser
    // form with an empty file input sends one, and there is then no upload to print).
    values.push_back(LabelValue{"file", 0, {}, true});
    const auto& plainFiles = form.Values("file");
    for (std::size_t i = 0; i < plainFiles.size(); ++i) {
        values.push_back(LabelValue{"file", i + 1, {}, true});
    }
    for (const std::string_view field : {"label[]", "label"}) {
        const auto& texts = form.Values(field);
        for (std::size_t i = 0; i < texts.size(); ++i) {
            values.push_back(LabelValue{field, i, texts[i], false});
        }
    }
    return values;
}

void printPost(Context& ctx, Request& req, Response& res) {
    SetFullCors(res.Header());
    const Form& form = formOf(req);
    // A multipart body that failed gave no field at all: answering 200 would lose its labels
    // without a word.
    if (const auto type = req.Header.Get("Content-Type"); type && !form.BodyError().empty()) {
        if (const auto media = ParseMediaType(*type);
            media && media->Type == "multipart/form-data") {
            const std::string& why = form.BodyError();
            TB_LOG("Form not read, nothing printed: {}", why);
            if (why.find("temporary file") != std::string::npos) {
                ErrorReply(res, 507, "Upload could not be stored");
            } else {
                ErrorReply(res, 400, why);
            }
            return;
        }
    }
    const PrintOptions options = printOptions(ctx, form);
    for (const LabelValue& value : labelValues(form)) {
        std::string payload;
        if (value.Upload) {
            payload = readContentsOfFormFile("file", req);
        } else {
            auto decoded = DecodeBase64(value.Base64);
            if (!decoded) {
                TB_LOG("Unable to decode label");
                ErrorReply(res, 500, "Label was not valid base64");
                continue;
            }
            payload = std::move(*decoded);
        }
        if (!payload.empty()) {
            printOne(ctx, options, payload);
        }
    }
    if (const auto target = form.Get("redirect_url"); !target.empty()) {
        Redirect(res, req, target);
    }
}

void printOne(Context& ctx, const PrintOptions& options, std::string_view payload) {
    const tbprint::Printer printer(options.Printer, ctx.Commands);
    if (util::IsPDFFile(payload)) {
        TB_LOG("Detected PDF, sending to printer without raw option");
        printer.Print(payload);
    } else if (util::IsImageFile(payload)) {
        TB_LOG("Detected graphic image, converting to 4x6");
        auto label = zpl::RenderImageLabel(payload, options.Image);
        if (!label) {
            return;  // the renderer has logged why
        }
        TB_LOG_TEXT(*label);
        printer.PrintRaw(*label);
    } else if (util::IsForeignData(payload)) {
        TB_LOG("Not printed: {} data is not a label", util::SniffContentType(payload));
        return;
    } else {
        TB_LOG_TEXT(payload);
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
        TB_LOG_TEXT(label);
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
