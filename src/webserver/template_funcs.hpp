#pragma once
// How every operator page is rendered: the frame "/embed/layout.html" with the page body as its
// partial "content", the common page parameters, values HTML-escaped unless a template asks for
// markup built here (the two alert texts).

#include <kainjow/mustache.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "webserver/handlers.hpp"

namespace tb::webserver {

using PageParams = kainjow::mustache::data;

// Query-component escaping: letters, digits and "-_.~" stay, a blank becomes "+", every other
// byte "%XX" (upper case). The printer selection reverses it.
[[nodiscard]] std::string urlEncode(std::string_view s);

// Text made safe to stand in markup built here (element text or a quoted attribute).
[[nodiscard]] std::string HtmlEscape(std::string_view s);

// The platform the program was built for, in the short lower-case forms ("linux", "amd64").
[[nodiscard]] std::string_view BuildOS();
[[nodiscard]] std::string_view BuildArch();

// The parameters every page starts from: LogoPath, Printer, Printers (each with Name, Link and
// IsCurrent), Version, VersionText, Host, Port, Config, LabelsPrinted, OS, Arch, and empty
// AlertWarning and AlertSuccess. Asks the print system for its printers.
[[nodiscard]] PageParams newTemplateParams(Context& ctx);

// Sets an alert parameter ("AlertWarning", "AlertSuccess") with the flag the frame tests.
void SetAlert(PageParams& params, const std::string& name, const std::string& html);

// A page's templates, parsed before its parameters are gathered.
class PageTemplates {
public:
    // Parses the frame and `page`. A frame that does not parse, or a page that does not when
    // `pageMustParse`, abandons the request: logged, and `res` is aborted (no reply).
    [[nodiscard]] static std::unique_ptr<PageTemplates> Parse(const Context& ctx,
                                                              std::string_view page,
                                                              bool pageMustParse, Response& res);

    // Renders the frame into `res`. A failure is logged; the reply keeps what came before it.
    // Without `params` the page gets no parameters at all.
    void Render(const std::optional<PageParams>& params, Response& res);

    PageTemplates(std::string page, std::string pageText, std::string layoutText);

private:
    std::string page_;
    std::string pageText_;
    kainjow::mustache::mustache layout_;
};

// Parse and Render in one step, for pages whose parameters need nothing from the request.
void RenderPage(Context& ctx, Response& res, std::string_view page,
                const std::optional<PageParams>& params);

}  // namespace tb::webserver
