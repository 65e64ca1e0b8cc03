// Request targets through the server's route table: no crash, clean paths are stable, and a
// redirect's target routes straight to a handler (no redirect chains or loops).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "webserver/route.hpp"

namespace {

// Built once, on the first call, and shared by every later run; an Add that fails aborts, so a
// route list the table refuses shows up on the very first input.
const tb::webserver::RouteTable& table() {
    static const tb::webserver::RouteTable t = [] {
        tb::webserver::RouteTable r;
        for (const char* p : {"/login", "/packlist", "/printer/", "/printers", "/heartbeat",
                              "/shutdown", "/info", "/config", "/test", "/static/", "/"}) {
            if (!r.Add(p)) {
                std::abort();
            }
        }
        return r;
    }();
    return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    // For any bytes, CleanPath must give a non-empty path that starts with '/' and that a second
    // cleaning leaves unchanged.
    const std::string clean = tb::webserver::CleanPath(in);
    if (tb::webserver::CleanPath(clean) != clean || clean.empty() || clean.front() != '/') {
        std::abort();
    }
    (void)tb::webserver::ResolveRedirect("/a/b", in);

    auto target = tb::webserver::ParseRequestTarget(in);
    if (!target) {
        return 0;
    }
    const auto d = table().Route(target->Path, target->RawQuery);
    if (d.Action == tb::webserver::RouteAction::NoRoute) {
        std::abort();  // "/" takes everything
    }
    if (d.Action == tb::webserver::RouteAction::Dispatch) {
        return 0;
    }
    // A redirect's Location must parse, keep the query unchanged and route straight to a handler,
    // so one hop reaches a handler.
    auto next = tb::webserver::ParseRequestTarget(d.Location);
    if (!next || next->RawQuery != target->RawQuery) {
        std::abort();
    }
    if (table().Route(next->Path, next->RawQuery).Action != tb::webserver::RouteAction::Dispatch) {
        std::abort();
    }
    return 0;
}
