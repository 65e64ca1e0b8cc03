#include <map>
#include <optional>
#include <string>
#include <utility>

#include "common/log.hpp"
#include "webserver/handlers_private.hpp"
#include "webserver/media_type.hpp"
#include "webserver/operator_private.hpp"
#include "webserver/reply.hpp"
#include "webserver/route.hpp"
#include "webserver/routes.hpp"

namespace tb::webserver {

namespace {

using Handler = std::function<void(Request&, Response&)>;

// Bodies other than multipart are kept whole up to the largest a handler reads (a URL-encoded
// form; a larger one is not read as a form at all). Longer ones are drained, not kept, so a
// connection never holds more than this in memory.
constexpr std::size_t kMaxWholeBody = std::size_t{10} << 20U;

class WholeBody final : public BodyReader {
public:
    Status Append(std::string_view chunk) override {
        if (tooLarge_ || body_.size() + chunk.size() > kMaxWholeBody) {
            tooLarge_ = true;
            body_ = std::string();
            return {};
        }
        body_.append(chunk);
        return {};
    }
    Status Finish(Request& req) override {
        req.Body = std::move(body_);
        req.BodyTooLarge = tooLarge_;
        return {};
    }

private:
    std::string body_;
    bool tooLarge_ = false;
};

// A multipart body goes through the form reader as it arrives, so uploads never sit in memory
// twice and large ones go to a temporary file.
class MultipartBody final : public BodyReader {
public:
    MultipartBody(std::string_view method, std::string_view rawQuery, std::string_view type)
        : reader_(method, rawQuery, type) {}
    Status Append(std::string_view chunk) override {
        if (failed_) {
            return {};  // drained: the form keeps only what it had
        }
        failed_ = !reader_.Feed(chunk);
        return {};
    }
    Status Finish(Request& req) override {
        req.ParsedForm = std::make_shared<Form>(reader_.Finish());
        return {};
    }

private:
    FormReader reader_;
    bool failed_ = false;
};

// A route whose handler name is bound to nothing.
void notBuilt(Request& /*req*/, Response& res) { ErrorReply(res, 501, "501 Not Implemented"); }

class FrontEnd final : public RequestHandler {
public:
    explicit FrontEnd(Context ctx) : ctx_(std::move(ctx)) {
        auto bind = [this](void (*f)(Context&, Request&, Response&)) -> Handler {
            return [this, f](Request& req, Response& res) { f(ctx_, req, res); };
        };
        const std::map<std::string_view, Handler> handlers{
            {"login", bind(login)},
            {"loginPost", bind(loginPost)},
            {"printPacklist", bind(printPacklist)},
            {"setPrinter", bind(setPrinter)},
            {"getPrinters", bind(getPrinters)},
            {"heartBeatPost", bind(heartBeatPost)},
            {"shutdown", bind(shutdown)},
            {"infoGet", bind(infoGet)},
            {"editConfigGet", bind(editConfigGet)},
            {"editConfigPost", bind(editConfigPost)},
            {"testLabelGet", bind(testLabelGet)},
            {"staticFiles", bind(staticFiles)},
            {"home", bind(home)},
            {"homePost", bind(homePost)},
        };
        auto handler = [&](std::string_view name) -> Handler {
            const auto it = handlers.find(name);
            if (it == handlers.end()) {
                TB_LOG("No handler named {}", name);
                return notBuilt;
            }
            return it->second;
        };
        for (const RouteEntry& r : kRoutes) {
            add(std::string(r.Pattern), handler(r.Page),
                r.Post.empty() ? std::nullopt : std::optional<Handler>(handler(r.Post)));
        }
    }

    std::unique_ptr<BodyReader> OpenBody(const Request& req) override {
        const auto type = req.Header.Get("Content-Type");
        if (type) {
            auto media = ParseMediaType(*type);
            if (media && media->Type == "multipart/form-data") {
                auto target = ParseRequestTarget(req.Target);
                return std::make_unique<MultipartBody>(
                    req.Method, target ? std::string_view(target->RawQuery) : std::string_view(),
                    *type);
            }
        }
        return std::make_unique<WholeBody>();
    }

    void Serve(Request& req, Response& res) override {
        auto target = ParseRequestTarget(req.Target);
        if (!target) {
            ErrorReply(res, 400, "400 Bad Request");
            return;
        }
        req.Path = std::move(target->Path);
        req.Query = std::move(target->RawQuery);

        if (isPrivateNetworkPreflight(req)) {
            SetFullCors(res.Header());
            res.Header().Set("Access-Control-Allow-Private-Network", "true");
            res.WriteHeader(204);
            return;
        }

        const auto decision = router_.Route(req.Method, req.Path, req.Query);
        switch (decision.Action) {
            case RouteAction::Redirect:
                RedirectTo(res, req, decision.Location, 301);
                return;
            case RouteAction::NoRoute:
                ErrorReply(res, 404, "404 page not found");
                return;
            case RouteAction::Dispatch:
                (*decision.Target)(req, res);
                return;
        }
    }

private:
    void add(std::string pattern, Handler page, std::optional<Handler> post = std::nullopt) {
        if (auto s = router_.Handle(pattern, std::move(page), std::move(post)); !s) {
            TB_LOG("{}", s.error().Message);
        }
    }

    // Browsers ask before a public site may reach a server on the user's own machine or
    // network; web applications that print through this server depend on the answer.
    static bool isPrivateNetworkPreflight(const Request& req) {
        const auto ask = req.Header.Get("Access-Control-Request-Private-Network");
        return req.Method == "OPTIONS" && ask && EqualsIgnoreCase(*ask, "true") &&
               isOpenToOtherSites(req.Path);
    }

    Context ctx_;
    Router<Handler> router_;
};

}  // namespace

std::shared_ptr<RequestHandler> NewFrontEnd(Context ctx) {
    return std::make_shared<FrontEnd>(std::move(ctx));
}

}  // namespace tb::webserver
