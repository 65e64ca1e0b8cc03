// The operator pages: home, configuration editor, test page, and the static files they load.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <utility>

#include "common/log.hpp"
#include "common/posix_file.hpp"
#include "configuration/config.hpp"
#include "tbprint/printer.hpp"
#include "webserver/config_secrets.hpp"
#include "webserver/cross_site.hpp"
#include "webserver/flash.hpp"
#include "webserver/forms.hpp"
#include "webserver/handlers_private.hpp"
#include "webserver/media_type.hpp"
#include "webserver/operator_private.hpp"
#include "webserver/reply.hpp"
#include "webserver/template_funcs.hpp"

#ifndef TB_TRACKING_HOST
// With no build-time host this expands to an empty string, so buildTrackingPixel returns an empty
// address and the home page gets HasTrackingPixel false.
#define TB_TRACKING_HOST ""
#endif

namespace tb::webserver {

namespace {

// The configuration editor reads and replaces config.json in the ExecPath directory; both
// editConfigGet and editConfigPost go through this path.
std::string configPath(const Context& ctx) { return ctx.Config.ExecPath + "/config.json"; }

// A browser drops a cookie beyond about 4 KiB; a reader's error can quote the posted text.
std::string shortened(std::string_view text) {
    // Error texts longer than this many bytes are cut and marked with "..." before they go into a
    // flash cookie.
    constexpr std::size_t kMax = 200;
    if (text.size() <= kMax) {
        return std::string(text);
    }
    std::size_t cut = kMax;
    // A byte of the form 10xxxxxx continues a UTF-8 sequence, so the cut moves back to that
    // sequence's lead byte and drops the whole character. Example: a two-byte character at bytes
    // 199–200 makes text[200] a continuation byte, so cut becomes 199 and the result is 199 bytes
    // plus "...".
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0U) == 0x80U) {
        --cut;  // not inside a UTF-8 sequence
    }
    return std::string(text.substr(0, cut)) + "...";
}

void warn(Response& res, std::string_view message) {
    // The flash text is rendered as markup (setPrinter puts <strong> into it), so plain messages
    // are HTML-escaped here first.
    SetFlash(res, kAlertWarning, HtmlEscape(message));
}

}  // namespace

// For multipart bodies the form holds the query's values for a name first, then the body's. This
// skips as many values as the URL query has for that name. Example: "?config=a" with a body field
// config=b gives all = [a, b] and fromQuery = 1, which returns "b". With no body value the result
// is empty.
std::string BodyValue(Request& req, std::string_view name) {
    const std::string_view type = req.Header.Get("Content-Type").value_or("");
    const auto media = ParseMediaType(type);
    if (media && media->Type == "multipart/form-data") {
        // The multipart reader put the query's values first; the body's follow them.
        const auto& all = formOf(req).Values(name);
        const ParsedQuery query = ParseQuery(req.Query);
        const auto q = query.Values.find(name);
        const std::size_t fromQuery = q == query.Values.end() ? 0 : q->second.size();
        return all.size() > fromQuery ? all[fromQuery] : std::string();
    }
    // An empty query string is passed, so only the body's fields are searched.
    return std::string(ReadForm(req.Method, "", type, req.Body).Get(name));
}

std::string buildTrackingPixel(const std::map<std::string, std::string>& params) {
    const std::string host = TB_TRACKING_HOST;
    if (host.empty()) {
        return {};
    }
    // The address always uses https, with the fixed path "/trk.gif"; with no params it has no "?"
    // at all.
    std::string url = "https://" + host + "/trk.gif";
    std::string query;
    for (const auto& [key, value] : params) {  // std::map: sorted by key in byte order
        if (!query.empty()) {
            query += '&';
        }
        query += urlEncode(key) + "=" + urlEncode(value);
    }
    return query.empty() ? url : url + "?" + query;
}

std::string_view contentTypeFor(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes{{
        {".css", "text/css; charset=utf-8"},
        {".eot", "application/vnd.ms-fontobject"},
        {".gif", "image/gif"},
        {".htm", "text/html; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".jpg", "image/jpeg"},
        {".js", "application/javascript"},
        {".pdf", "application/pdf"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".ttf", "font/ttf"},
        {".txt", "text/plain; charset=utf-8"},
        {".wasm", "application/wasm"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".xml", "text/xml; charset=utf-8"},
    }};
    // When there is no '/', rfind returns npos and npos + 1 wraps to 0, so the whole path is taken
    // as the file name.
    const std::string_view last = path.substr(path.rfind('/') + 1);
    const auto dot = last.rfind('.');
    if (dot == std::string_view::npos) {
        return {};
    }
    // The extension runs from the last dot and is compared ignoring case. Example: "css/a.min.CSS"
    // gives ".CSS", which matches ".css". A name such as ".htaccess" gives an extension the table
    // lacks, so the result is empty.
    const std::string_view ext = last.substr(dot);
    for (const auto& [e, type] : kTypes) {
        if (EqualsIgnoreCase(e, ext)) {
            return type;
        }
    }
    return {};
}

void homePage(Context& ctx, Request& req, Response& res) {
    std::string listed = "[";
    for (const auto& p : tbprint::GetAvailablePrinters(ctx.Commands)) {
        // The available printers are logged as "[{a} {b}]": a space goes before every entry but
        // the first.
        listed += (listed.size() > 1 ? " {" : "{") + p.Name + "}";
    }
    TB_LOG("{}]", listed);

    // When the template cannot be parsed, the handler returns without rendering anything.
    auto templates = PageTemplates::Parse(ctx, "/embed/index.html", true, res);
    if (!templates) {
        return;
    }
    const std::string tracking =
        buildTrackingPixel({{"version", ctx.Config.Version}, {"os", std::string(BuildOS())}});
    PageParams params = newTemplateParams(ctx);
    params.set("TrackingPixelUrl", tracking);
    params.set("HasTrackingPixel", !tracking.empty());
    // Reading the success flash consumes it, so the alert shows once.
    SetAlert(params, "AlertSuccess", GetFlash(res, req, kAlertSuccess).value_or(""));
    templates->Render(params, res);
}

void editConfigGet(Context& ctx, Request& req, Response& res) {
    SetOpenOrigin(res.Header());
    if (!isAuthenticated(ctx, req)) {
        Redirect(res, req, "/login");
        return;
    }
    std::string text;
    // The file is read with a cap one byte over the limit, so an oversized file is detected
    // (OverCap or the extra byte) and left out. The editor then shows empty text instead of a
    // partial file.
    if (auto file = ReadFile(configPath(ctx), configuration::kMaxConfigBytes + 1); !file) {
        TB_LOG("{}", file.error().Message);
    } else if (file->OverCap || file->Bytes.size() > configuration::kMaxConfigBytes) {
        TB_LOG("{} is larger than {} bytes; not shown", configPath(ctx),
               configuration::kMaxConfigBytes);
    } else {
        text = std::move(file->Bytes);
    }
    auto templates = PageTemplates::Parse(ctx, "/embed/config.html", false, res);
    if (!templates) {
        return;
    }
    const std::string warning = GetFlash(res, req, kAlertWarning).value_or("");
    PageParams params = newTemplateParams(ctx);
    // Secrets are masked before the text reaches the page; editConfigPost puts the stored values
    // back with RestoreSecrets.
    params.set("config", MaskSecrets(text));
    SetAlert(params, "AlertWarning", warning);
    templates->Render(params, res);
}

void editConfigPost(Context& ctx, Request& req, Response& res) {
    SetOpenOrigin(res.Header());
    // The cross-site check comes before the login check, so a refused cross-site request never
    // gets the login redirect.
    if (RefuseCrossSite(req, res)) {
        return;
    }
    if (!isAuthenticated(ctx, req)) {
        Redirect(res, req, "/login");
        return;
    }
    const std::string posted = BodyValue(req, "config");
    // An empty or missing field saves nothing and just returns to the editor.
    if (posted.empty()) {
        Redirect(res, req, "/config");
        return;
    }
    const std::string path = configPath(ctx);
    auto stored = ReadFile(path, configuration::kMaxConfigBytes + 1);
    // Masked secrets in the posted text are refilled from the stored file. When the stored file
    // cannot be read, an empty text is used in its place.
    auto text = RestoreSecrets(posted, stored ? std::string_view(stored->Bytes) : "");
    if (!text) {
        TB_LOG("config.json not saved: {}", text.error().Message);
        warn(res, "Not saved: " + shortened(text.error().Message) + ".");
        Redirect(res, req, "/config");
        return;
    }
    // What the next start could not read is not written: the server would not come back.
    auto parsed = text->size() > configuration::kMaxConfigBytes
                      ? Result<configuration::Config>(
                            Fail("the text is larger than " +
                                 std::to_string(configuration::kMaxConfigBytes) + " bytes"))
                      : configuration::Parse(*text);
    // The text is parsed exactly as at start-up. On failure the stored file is left untouched and
    // the reason is shown to the operator.
    if (!parsed) {
        TB_LOG("config.json not saved: {}", parsed.error().Message);
        warn(res, "Not saved: the server could not start with this configuration (" +
                      shortened(parsed.error().Message) + ").");
        Redirect(res, req, "/config");
        return;
    }
    warn(res, "Changes will take effect the next time you restart the Tallowbird Print Server.");
    // Credentials make the file the owner's alone; otherwise it keeps the mode it had.
    const bool holdsSecret =
        !parsed->Password.empty() ||
        std::any_of(parsed->Queues.begin(), parsed->Queues.end(), [](const auto& q) {
            const auto s = q.find("secret");
            return s != q.end() && !s->second.empty();
        });
    // A file that cannot be stat'ed gets 0644. Otherwise all of its permission bits (07777,
    // including setuid, setgid and sticky) are kept, unless a non-empty password or any queue's
    // non-empty "secret" forces 0600.
    mode_t mode = 0644;
    if (struct stat st{}; ::stat(path.c_str(), &st) == 0) {
        mode = st.st_mode & 07777U;
    }
    if (holdsSecret) {
        mode = 0600;
    }
    // A failed write is only logged; the redirect back to the editor still happens.
    if (auto written = ReplaceFileAtomically(path, *text, mode); !written) {
        TB_LOG("{}", written.error().Message);
    }
    Redirect(res, req, "/config");
}

void testLabelGet(Context& ctx, Request& /*req*/, Response& res) {
    SetOpenOrigin(res.Header());
    auto templates = PageTemplates::Parse(ctx, "/embed/test.html", false, res);
    if (templates) {
        templates->Render(newTemplateParams(ctx), res);
    }
}

void staticFiles(Context& ctx, Request& req, Response& res) {
    constexpr std::string_view kPrefix = "/static/";
    std::string_view file = req.Path;
    if (file.starts_with(kPrefix)) {
        file.remove_prefix(kPrefix.size());
    }
    // The router has made the path canonical; this holds even if it had not.
    const bool climbs = file == ".." || file.starts_with("../") || file.ends_with("/..") ||
                        file.find("/../") != std::string_view::npos ||
                        file.find('\0') != std::string_view::npos;
    const std::string bytes =
        climbs ? std::string() : ctx.Files.GetFile("/embed/" + std::string(file));
    // An unknown or refused file, and an empty embedded file, all get the same 404.
    if (bytes.empty()) {
        ErrorReply(res, 404, "404 page not found");
        return;
    }
    // An extension the table does not know sets an empty Content-Type value.
    res.Header().Set("Content-Type", std::string(contentTypeFor(file)));
    res.Write(bytes);
}

}  // namespace tb::webserver
