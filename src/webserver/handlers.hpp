#pragma once
// The route table and the handlers behind it: the label print endpoint on "/", the packing-slip
// endpoint, the server information, and the places where the operator pages plug in.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/runner.hpp"
#include "configuration/config.hpp"
#include "webserver/http_message.hpp"
#include "webserver/http_server.hpp"

namespace tb::webserver {

// What the handlers share for the whole run; the front end keeps its own copy. Everything it
// refers to outlives the servers.
struct Context {
    configuration::Config& Config;
    std::atomic<std::int64_t>& LabelsPrinted;  // changed only by atomic increments
    // Runs every command a request needs (lpr, lpstat, the browser opener); tests record them.
    Runner& Commands;
    // The operator login's check of a request's login cookie, consulted only when a user name
    // is configured. Until the login exists nobody passes it, so protected routes stay closed.
    std::function<bool(const Request&)> HasLoginToken;
    // Stops both servers: they take no new connections, answer the requests in progress and
    // Run returns. Safe from a handler, e.g. after its reply is sent.
    std::function<void()> StopServing;
};

// The route table with every route registered, as one RequestHandler for both servers.
[[nodiscard]] std::shared_ptr<RequestHandler> NewFrontEnd(Context ctx);

}  // namespace tb::webserver
