#include "detecthost/detecthost.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <memory>
#include <system_error>

#include "common/log.hpp"
#include "common/quote.hpp"
#include "common/text.hpp"
#include "detecthost/detecthost_private.hpp"
#include "strutil/strutil.hpp"

namespace tb::detecthost {
namespace {

// Text form of an IPv4 or IPv6 socket address; empty for any other family.
std::string addressText(const sockaddr* sa) {
    // INET6_ADDRSTRLEN fits the text of either family, so one buffer serves both.
    std::array<char, INET6_ADDRSTRLEN> buf{};
    const void* raw = nullptr;
    if (sa->sa_family == AF_INET) {
        raw = &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
    } else if (sa->sa_family == AF_INET6) {
        raw = &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    } else {
        // Callers take empty text as "skip this entry".
        return {};
    }
    if (inet_ntop(sa->sa_family, raw, buf.data(), buf.size()) == nullptr) {
        return {};
    }
    return buf.data();
}

class RealEnv final : public NetEnv {
public:
    Result<std::vector<InterfaceAddr>> InterfaceAddrs() const override {
        ifaddrs* head = nullptr;
        if (getifaddrs(&head) != 0) {
            return Fail("getifaddrs: " + ErrnoText(errno));
        }
        // Frees the list on every return path below, including an exception from push_back.
        const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(head, &freeifaddrs);
        std::vector<InterfaceAddr> out;
        for (const ifaddrs* ifa = head; ifa != nullptr; ifa = ifa->ifa_next) {
            if (ifa->ifa_addr == nullptr) {
                continue;
            }
            std::string text = addressText(ifa->ifa_addr);
            if (!text.empty()) {
                // HasMask records only whether the system gave a netmask; localIP4Addrs drops
                // entries without one.
                out.push_back({std::move(text), ifa->ifa_netmask != nullptr});
            }
        }
        return out;
    }

    Result<std::string> HostName() const override {
        std::array<char, HOST_NAME_MAX + 1> buf{};
        if (gethostname(buf.data(), buf.size()) != 0) {
            return Fail("gethostname: " + ErrnoText(errno));
        }
        buf.back() = '\0';  // POSIX leaves a truncated name unterminated
        return std::string(buf.data());
    }

    Result<std::vector<std::string>> LookupHost(const std::string& host) const override {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        // Without a socket type the resolver repeats each address once per type (stream, datagram,
        // raw).
        hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
        addrinfo* head = nullptr;
        const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &head);
        if (rc != 0) {
            // EAI_SYSTEM means the reason is in errno rather than in the resolver's own code.
            const std::string why = rc == EAI_SYSTEM ? ErrnoText(errno) : gai_strerror(rc);
            return Fail("lookup " + host + ": " + why);
        }
        const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(head, &freeaddrinfo);
        std::vector<std::string> out;
        for (const addrinfo* ai = head; ai != nullptr; ai = ai->ai_next) {
            if (ai->ai_addr == nullptr) {
                continue;
            }
            std::string text = addressText(ai->ai_addr);
            if (!text.empty()) {
                out.push_back(std::move(text));
            }
        }
        return out;
    }
};

bool isLoopback4(const in_addr& addr) { return (ntohl(addr.s_addr) >> 24U) == 127U; }

}  // namespace

const NetEnv& RealNetEnv() {
    // A function-local static is built once even when threads race on the first call.
    static const RealEnv env;
    return env;
}

std::vector<std::string> localIP4Addrs(const NetEnv& env) {
    auto addrs = env.InterfaceAddrs();
    if (!addrs) {
        return {};
    }
    std::vector<std::string> out;
    for (auto& a : *addrs) {
        in_addr v4{};
        // Skipped: entries without a mask, IPv6 text (it holds ':'), text that does not parse as
        // IPv4, and loopback addresses.
        if (!a.HasMask || a.Address.find(':') != std::string::npos ||
            inet_pton(AF_INET, a.Address.c_str(), &v4) != 1 || isLoopback4(v4)) {
            continue;
        }
        out.push_back(std::move(a.Address));
    }
    return out;
}

std::string DetermineLocalIP(const NetEnv& env) {
    static constexpr std::string_view kNone = "0.0.0.0";
    const std::vector<std::string> addrs = localIP4Addrs(env);
    TB_LOG("Found these IP addresses for machine: {}", BracketList(addrs));
    if (!addrs.empty()) {
        // With at least one interface address, the host name is never consulted.
        return strutil::ListFirstPrefix(addrs, {"192"});
    }

    // No usable interface address: fall back to what the host name resolves to.
    const auto host = env.HostName();
    if (!host) {
        TB_LOG("{}", host.error().Message);
        return std::string(kNone);
    }
    const auto resolved = env.LookupHost(*host);
    if (!resolved) {
        TB_LOG("{}", resolved.error().Message);
        return std::string(kNone);
    }
    std::string candidate(kNone);
    for (const std::string& ip : *resolved) {
        TB_LOG("Found ip");
        TB_LOG("{}", ip);
        if (ip != "::1" && ip.find(':') == std::string::npos) {
            candidate = ip;
        }
    }
    return candidate;
}

}  // namespace tb::detecthost
