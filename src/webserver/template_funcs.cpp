/*
 * Builds the parameter set every operator page starts from: printer list, configuration values,
 * build platform, label counter and empty alerts. It then renders the shared frame with the page
 * body as a partial. PageTemplates::Parse reads and checks the frame (and optionally the page)
 * before any parameters are gathered. Render then streams the frame into the reply. RenderPage
 * chains the two for pages that need nothing from the request.
 */
#include "webserver/template_funcs.hpp"

#include <utility>

#include "common/log.hpp"
#include "tbprint/printer.hpp"
#include "webserver/forms.hpp"

namespace tb::webserver {

namespace mustache = kainjow::mustache;

std::string urlEncode(std::string_view s) { return QueryEscape(s); }

std::string HtmlEscape(std::string_view s) { return mustache::html_escape(std::string(s)); }

// Fixed at compile time by the target's predefined macros, not detected at run time.
std::string_view BuildOS() {
#if defined(__APPLE__)
    return "darwin";
#elif defined(__linux__)
    return "linux";
#elif defined(__FreeBSD__)
    return "freebsd";
#else
    return "unknown";
#endif
}

std::string_view BuildArch() {
#if defined(__x86_64__)
    return "amd64";
#elif defined(__aarch64__)
    return "arm64";
#elif defined(__i386__)
    return "386";
#elif defined(__arm__)
    return "arm";
#else
    return "unknown";
#endif
}

PageParams newTemplateParams(Context& ctx) {
    const std::string current = ctx.Config.Printer();
    mustache::data printers{mustache::data::type::list};
    for (const std::string& name : tbprint::GetAvailablePrinterNames(ctx.Commands)) {
        mustache::data p;
        p.set("Name", name);
        // The printer name is query-escaped so that one path segment under the "/printer/" subtree
        // route carries it.
        p.set("Link", "/printer/" + urlEncode(name));
        p.set("IsCurrent", name == current);
        printers.push_back(p);
    }
    // The templates read only ExecPath; the record's credentials are not handed to them.
    mustache::data config;
    config.set("ExecPath", ctx.Config.ExecPath);
    config.set("Host", ctx.Config.Host);
    config.set("Port", ctx.Config.Port());
    config.set("Printer", current);
    config.set("Version", ctx.Config.Version);

    PageParams params;
    params.set("LogoPath", ctx.Config.LogoPath);
    params.set("HasLogoPath", !ctx.Config.LogoPath.empty());
    params.set("Printer", current);
    params.set("Printers", printers);
    params.set("Version", ctx.Config.Version);
    params.set("VersionText",
               ctx.Config.Version + "-" + std::string(BuildOS()) + "-" + std::string(BuildArch()));
    params.set("Host", ctx.Config.Host);
    params.set("Port", ctx.Config.Port());
    params.set("Config", config);
    // The atomic counter is read once, so the page shows its value at the moment the parameters
    // are built.
    params.set("LabelsPrinted", std::to_string(ctx.LabelsPrinted.load()));
    params.set("OS", std::string(BuildOS()));
    params.set("Arch", std::string(BuildArch()));
    // Both alerts start empty, so their "Has" flags are false until a handler calls SetAlert with
    // text.
    SetAlert(params, "AlertWarning", "");
    SetAlert(params, "AlertSuccess", "");
    return params;
}

void SetAlert(PageParams& params, const std::string& name, const std::string& html) {
    params.set(name, html);
    // An empty html sets the flag false, which is how an alert is cleared again.
    params.set("Has" + name, !html.empty());
}

PageTemplates::PageTemplates(std::string page, std::string pageText, std::string layoutText)
    : page_(std::move(page)), pageText_(std::move(pageText)), layout_(layoutText) {}

std::unique_ptr<PageTemplates> PageTemplates::Parse(const Context& ctx, std::string_view page,
                                                    bool pageMustParse, Response& res) {
    // Only the frame is compiled when it is built; the page text is kept raw because it is
    // substituted later as the "content" partial.
    auto t = std::make_unique<PageTemplates>(std::string(page), ctx.Files.GetFile(page),
                                             ctx.Files.GetFile("/embed/layout.html"));
    if (!t->layout_.is_valid()) {
        TB_LOG("template: layout: {}", t->layout_.error_message());
        res.Abort();
        return nullptr;
    }
    if (pageMustParse) {
        // This compile only validates the page; the parsed result is thrown away and the raw text
        // is what Render uses.
        const mustache::mustache body(t->pageText_);
        if (!body.is_valid()) {
            TB_LOG("template: {}: {}", page, body.error_message());
            res.Abort();
            return nullptr;
        }
    }
    return t;
}

void PageTemplates::Render(const std::optional<PageParams>& params, Response& res) {
    // Without params, rendering starts from an empty data set, so the frame sees only "content".
    PageParams all = params.value_or(PageParams());
    // A page file that is empty or missing defines no body: rendering stops where the frame asks
    // for it. An unclosed tag makes the partial fail there.
    const bool noBody = pageText_.empty();
    all.set("content", noBody ? std::string("{{") : pageText_);
    // Output goes to res piece by piece, which is why text rendered before a failure stays in the
    // reply.
    layout_.render(all, [&res](const std::string& s) { res.Write(s); });
    if (!layout_.is_valid()) {
        if (noBody) {
            TB_LOG("template: layout: no such template \"content\" ({} is empty)", page_);
        } else {
            TB_LOG("template: {}: {}", page_, layout_.error_message());
        }
    }
}

void RenderPage(Context& ctx, Response& res, std::string_view page,
                const std::optional<PageParams>& params) {
    // With pageMustParse false, a broken page body is not caught here; it shows up only as a
    // logged failure during rendering.
    auto templates = PageTemplates::Parse(ctx, page, false, res);
    if (templates) {
        templates->Render(params, res);
    }
}

}  // namespace tb::webserver
