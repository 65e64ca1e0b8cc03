#pragma once
// Internal to detecthost and its tests.

#include <string>
#include <vector>

#include "detecthost/detecthost.hpp"

namespace tb::detecthost {

// The machine's IPv4 interface addresses with a mask, loopback excluded, in the system's order;
// empty when the interfaces cannot be listed.
[[nodiscard]] std::vector<std::string> localIP4Addrs(const NetEnv& env = RealNetEnv());

}  // namespace tb::detecthost
