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
#include "embed/embed.hpp"
#include "webserver/http_message.hpp"
#include "webserver/http_server.hpp"
#include "webserver/login.hpp"

namespace tb::webserver {

// What the handlers share for the whole run; the front end keeps its own copy. Everything it
// refers to outlives the servers.
struct Context {
    configuration::Config& Config;
    std::atomic<std::int64_t>& LabelsPrinted;  // changed only by atomic increments
    // Runs every command a request needs (lpr, lpstat, the browser opener); tests record them.
    Runner& Commands;
    // The operator logins of this run, shared by every copy of the context.
    std::shared_ptr<LoginTokens> Logins = std::make_shared<LoginTokens>();
    // Stops both servers: they take no new connections, answer the requests in progress and
    // Run returns. Safe from a handler, e.g. after its reply is sent.
    std::function<void()> StopServing = {};
    // Where the pages' templates and static files come from: the folder "embed" below the
    // working directory first, else the built-in files.
    embed::Files Files = embed::Files(".");
    // Sends the last heartbeat (reporting Online "0") and returns when it is done; empty when no
    // heartbeat is wired in.
    std::function<void()> SendLastBeat = {};
};

// The route table with every route registered, as one RequestHandler for both servers.
[[nodiscard]] std::shared_ptr<RequestHandler> NewFrontEnd(Context ctx);

}  // namespace tb::webserver
