#pragma once
// The server's route table, written once: the front end binds a handler to each name, and the
// routing tests run against the same list.

#include <array>
#include <string_view>

namespace tb::webserver {

struct RouteEntry {
    std::string_view Pattern;  // exact, or a subtree when it ends with "/"
    std::string_view Page;     // the handler for every method but a POST that has its own
    std::string_view Post;     // the POST handler; empty when Page takes POST too
};

// Registration order and patterns are part of the interface; see the README for web developers.
inline constexpr std::array<RouteEntry, 11> kRoutes{{
    {"/login", "login", "loginPost"},
    {"/packlist", "printPacklist", ""},
    {"/printer/", "setPrinter", ""},
    {"/printers", "getPrinters", ""},
    {"/heartbeat", "heartBeatPost", ""},
    {"/shutdown", "shutdown", ""},
    {"/info", "infoGet", ""},
    {"/config", "editConfigGet", "editConfigPost"},
    {"/test", "testLabelGet", ""},
    {"/static/", "staticFiles", ""},
    {"/", "home", "homePost"},
}};

}  // namespace tb::webserver
