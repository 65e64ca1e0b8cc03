#pragma once
// Finds an IPv4 address of this machine for the servers to bind to when none is configured.
// It prefers an address beginning with "192"; the machine's facts come through NetEnv so tests
// can replace them.

#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tb::detecthost {

// One address of a network interface, in its text form (dotted decimal or IPv6 text).
struct InterfaceAddr {
    std::string Address;
    bool HasMask = false;  // an interface address with a network mask
};

// What the operating system tells about the machine's network. Implementations hold no state
// that changes, so one instance may be used from any thread.
class NetEnv {
public:
    virtual ~NetEnv() = default;
    // The IPv4 and IPv6 addresses of all interfaces, in the system's order.
    [[nodiscard]] virtual Result<std::vector<InterfaceAddr>> InterfaceAddrs() const = 0;
    [[nodiscard]] virtual Result<std::string> HostName() const = 0;
    // All addresses of `host` (IPv4 and IPv6) as text, in the resolver's order.
    [[nodiscard]] virtual Result<std::vector<std::string>> LookupHost(
        const std::string& host) const = 0;
};

// getifaddrs, gethostname and getaddrinfo. Resolution blocks until the resolver answers.
[[nodiscard]] const NetEnv& RealNetEnv();

// An IPv4 address of the machine in dotted decimal, or "0.0.0.0" when none can be found. Never
// fails; every failure on the way is logged.
[[nodiscard]] std::string DetermineLocalIP(const NetEnv& env = RealNetEnv());

}  // namespace tb::detecthost
