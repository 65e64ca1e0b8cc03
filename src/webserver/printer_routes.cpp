// The printer choice, the printer list, the heartbeat test receiver and the shutdown.
#include <nlohmann/json.hpp>
#include <string>

#include "common/log.hpp"
#include "tbprint/printer.hpp"
#include "webserver/cross_site.hpp"
#include "webserver/flash.hpp"
#include "webserver/forms.hpp"
#include "webserver/handlers_private.hpp"
#include "webserver/operator_private.hpp"
#include "webserver/reply.hpp"
#include "webserver/template_funcs.hpp"

namespace tb::webserver {

namespace {

void sendShutdownHeartBeat(Context& ctx) {
    TB_LOG("Sending shutdown heart beat");
    // The configuration is marked offline ("0") before the last beat is sent, so that beat reports
    // the server as down. The sender is optional and skipped when unset.
    ctx.Config.SetOnline("0");
    if (ctx.SendLastBeat) {
        ctx.SendLastBeat();
    }
}

}  // namespace

std::string parsePrinterNameFromURL(std::string_view path) {
    constexpr std::string_view kPrefix = "/printer/";
    if (path.starts_with(kPrefix)) {
        path.remove_prefix(kPrefix.size());
    }
    // Example: "/printer/50%" does not unescape, so "50%" is kept as it is. "/printer/a%2Fb"
    // (after the HTTP layer's first decoding) becomes "a/b".
    auto decoded = QueryUnescape(path);
    return decoded ? std::move(*decoded) : std::string(path);
}

void setPrinter(Context& ctx, Request& req, Response& res) {
    if (RefuseCrossSite(req, res)) {
        return;
    }
    if (!isAuthenticated(ctx, req)) {
        Redirect(res, req, "/login");
        return;
    }
    const std::string name = parsePrinterNameFromURL(req.Path);
    ctx.Config.SetPrinter(name);
    // The flash carries markup, so the printer name is HTML-escaped inside it.
    SetFlash(res, kAlertSuccess,
             "Default printer is now set to <strong>" + HtmlEscape(name) + "</strong>");
    TB_LOG("Set printer to: {}\n", name);
    Redirect(res, req, "/");
}

void getPrinters(Context& ctx, Request& req, Response& res) {
    if (!isAuthenticated(ctx, req)) {
        Redirect(res, req, "/login");
        return;
    }
    const std::string current = ctx.Config.Printer();
    // A null value becomes an array on its first push_back, so at least one printer gives a list
    // and none gives "null".
    nlohmann::ordered_json list = nullptr;  // no printers: null, not []
    for (const auto& p : tbprint::GetAvailablePrinters(ctx.Commands)) {
        nlohmann::ordered_json entry;
        entry["name"] = p.Name;
        entry["default"] = p.Name == current;
        list.push_back(std::move(entry));
    }
    SetOpenOrigin(res.Header());
    res.Header().Set("Content-Type", "application/json");
    // Compact output; the replace handler substitutes invalid UTF-8 in printer names instead of
    // throwing.
    res.Write(list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void heartBeatPost(Context& /*ctx*/, Request& req, Response& res) {
    // An oversized body is only logged; the reply is the same fixed JSON in every case.
    if (req.BodyTooLarge) {
        TB_LOG("Cant read heart beat post data");
    }
    TB_LOG("heart beat post back");
    TB_LOG("{}", req.Body);
    res.Write(R"({"labels": ["foo", "fldD"]})");
}

void shutdown(Context& ctx, Request& req, Response& res) {
    if (RefuseCrossSite(req, res)) {
        return;
    }
    if (!isAuthenticated(ctx, req)) {
        Redirect(res, req, "/login");
        return;
    }
    if (!ctx.Config.HeartBeatURL.empty()) {
        sendShutdownHeartBeat(ctx);
    }
    TB_LOG("Initiating regular shutdown");
    res.Write("Goodbye. :)");
    // The process ends only once the whole reply has left it.
    res.AfterSend = ctx.StopServing;
}

}  // namespace tb::webserver
