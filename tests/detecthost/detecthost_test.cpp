#include "detecthost/detecthost.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "detecthost/detecthost_private.hpp"
#include "support/capture_sink.hpp"
#include "support/matchers.hpp"

namespace tb::detecthost {
namespace {

using ::testing::ElementsAreArray;

// Answers from fixed lists; an unset answer stands for the system call failing.
class FakeNetEnv final : public NetEnv {
public:
    // Interfaces and Resolved start unset, so a test that leaves them alone sees those calls fail;
    // Host starts as "labelhost" so the name handed to LookupHost is known in advance.
    std::optional<std::vector<InterfaceAddr>> Interfaces;
    std::optional<std::string> Host = "labelhost";
    std::optional<std::vector<std::string>> Resolved;
    // Mutable because LookupHost is const; it records every name asked for, failed lookups
    // included, so a test can tell whether resolution ran and for which name.
    mutable std::vector<std::string> Looked;

    Result<std::vector<InterfaceAddr>> InterfaceAddrs() const override {
        if (!Interfaces) {
            // The InterfaceListFailsFallsBackToResolution case shows this failure is not logged
            // and is treated like an empty list, so resolution follows.
            return Fail("getifaddrs: Operation not permitted");
        }
        return *Interfaces;
    }
    Result<std::string> HostName() const override {
        if (!Host) {
            return Fail("gethostname: Name too long");
        }
        return *Host;
    }
    Result<std::vector<std::string>> LookupHost(const std::string& host) const override {
        Looked.push_back(host);
        if (!Resolved) {
            return Fail("lookup " + host + ": Name or service not known");
        }
        return *Resolved;
    }
};

// Marks each address with true in its second field, the state the cases treat as masked; only the
// loopback case builds an entry with false, to show such an entry dropped.
std::vector<InterfaceAddr> withMasks(const std::vector<std::string>& addrs) {
    std::vector<InterfaceAddr> out;
    for (const auto& a : addrs) {
        out.push_back({a, true});
    }
    return out;
}

// One scenario: the optional fields are copied straight into the fake, nullopt meaning that call
// fails; WantLog lists every captured message, in order.
struct ChoiceCase {
    std::string Name;
    std::optional<std::vector<InterfaceAddr>> Interfaces;
    std::optional<std::string> Host;
    std::optional<std::vector<std::string>> Resolved;
    std::string Want;
    std::vector<std::string> WantLog;
};

// Lets gtest print a failing parameter as its name instead of a byte dump of the struct.
void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.Name; }

class DetermineLocalIPTest : public testing::TestWithParam<ChoiceCase> {};

TEST_P(DetermineLocalIPTest, ChoosesAddressAndLogsTheWay) {
    const ChoiceCase& c = GetParam();
    FakeNetEnv env;
    env.Interfaces = c.Interfaces;
    env.Host = c.Host;
    env.Resolved = c.Resolved;
    // The capture is opened before the call so every message DetermineLocalIP logs is collected.
    test::ScopedLogCapture cap;
    EXPECT_EQ(DetermineLocalIP(env), c.Want);
    EXPECT_THAT(cap->Messages(), ElementsAreArray(c.WantLog));
}

// No entry here survives the filter, being loopback or IPv6, so cases using it always go on to the
// host-name step.
const std::vector<InterfaceAddr> kLoopbackAndV6 = {
    {"127.0.0.1", true}, {"::1", true}, {"fe80::1c2:3ff:fe04:506", true}};

INSTANTIATE_TEST_SUITE_P(
    Cases, DetermineLocalIPTest,
    testing::Values(
        ChoiceCase{"Prefers192",
                   withMasks({"10.0.0.5", "192.168.1.20"}),
                   "labelhost",
                   std::nullopt,
                   "192.168.1.20",
                   {"Found these IP addresses for machine: [10.0.0.5 192.168.1.20]"}},
        ChoiceCase{"No192GivesLast",
                   withMasks({"10.0.0.5", "172.16.0.3"}),
                   "labelhost",
                   std::nullopt,
                   "172.16.0.3",
                   {"Found these IP addresses for machine: [10.0.0.5 172.16.0.3]"}},
        ChoiceCase{"FirstOfTwo192",
                   withMasks({"192.168.1.20", "192.168.2.30"}),
                   "labelhost",
                   std::nullopt,
                   "192.168.1.20",
                   {"Found these IP addresses for machine: [192.168.1.20 192.168.2.30]"}},
        ChoiceCase{"LoopbackBlockAndUnmaskedAndV6Dropped",
                   std::vector<InterfaceAddr>{{"127.1.2.3", true},
                                              {"10.0.0.9", false},
                                              {"::ffff:10.0.0.8", true},
                                              {"10.0.0.7", true}},
                   "labelhost",
                   std::nullopt,
                   "10.0.0.7",
                   {"Found these IP addresses for machine: [10.0.0.7]"}},
        ChoiceCase{"ResolvesHostWhenOnlyLoopbackAndV6",
                   kLoopbackAndV6,
                   "labelhost",
                   std::vector<std::string>{"fe80::1", "10.1.2.3", "::1"},
                   "10.1.2.3",
                   {"Found these IP addresses for machine: []", "Found ip", "fe80::1", "Found ip",
                    "10.1.2.3", "Found ip", "::1"}},
        ChoiceCase{"LastResolvedIPv4Wins",
                   kLoopbackAndV6,
                   "labelhost",
                   std::vector<std::string>{"10.1.2.3", "10.9.9.9"},
                   "10.9.9.9",
                   {"Found these IP addresses for machine: []", "Found ip", "10.1.2.3", "Found ip",
                    "10.9.9.9"}},
        ChoiceCase{
            "OnlyV6Resolved",
            kLoopbackAndV6,
            "labelhost",
            std::vector<std::string>{"::1", "fe80::1"},
            "0.0.0.0",
            {"Found these IP addresses for machine: []", "Found ip", "::1", "Found ip", "fe80::1"}},
        ChoiceCase{"NothingResolved",
                   kLoopbackAndV6,
                   "labelhost",
                   std::vector<std::string>{},
                   "0.0.0.0",
                   {"Found these IP addresses for machine: []"}},
        ChoiceCase{"ResolutionFails",
                   std::vector<InterfaceAddr>{},
                   "labelhost",
                   std::nullopt,
                   "0.0.0.0",
                   {"Found these IP addresses for machine: []",
                    "lookup labelhost: Name or service not known"}},
        ChoiceCase{"HostNameFails",
                   kLoopbackAndV6,
                   std::nullopt,
                   std::vector<std::string>{"10.1.2.3"},
                   "0.0.0.0",
                   {"Found these IP addresses for machine: []", "gethostname: Name too long"}},
        ChoiceCase{"InterfaceListFailsFallsBackToResolution",
                   std::nullopt,
                   "labelhost",
                   std::vector<std::string>{"10.1.2.3"},
                   "10.1.2.3",
                   {"Found these IP addresses for machine: []", "Found ip", "10.1.2.3"}}),
    [](const testing::TestParamInfo<ChoiceCase>& p) { return p.param.Name; });

// Reuses one fake: with an interface address the lookup is never called although Resolved is set;
// after switching to kLoopbackAndV6 exactly one lookup happens, for the default host name.
TEST(DetermineLocalIPTest, ResolvesOnlyWithoutInterfaceAddressAndByHostName) {
    FakeNetEnv env;
    env.Interfaces = withMasks({"10.0.0.5"});
    env.Resolved = std::vector<std::string>{"10.1.2.3"};
    test::ScopedLogCapture cap;
    EXPECT_EQ(DetermineLocalIP(env), "10.0.0.5");
    EXPECT_TRUE(env.Looked.empty());
    env.Interfaces = kLoopbackAndV6;
    EXPECT_EQ(DetermineLocalIP(env), "10.1.2.3");
    EXPECT_EQ(env.Looked, std::vector<std::string>{"labelhost"});
}

bool isIPv4(const std::string& s) {
    // inet_pton yields 1 only for dotted IPv4 text, so IPv6 text gives false.
    in_addr a{};
    return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

// The real system calls, on whatever machine runs the tests.
TEST(RealNetEnvTest, SystemCallsGiveUsableAnswers) {
    const auto ifaces = RealNetEnv().InterfaceAddrs();
    ASSERT_THAT(ifaces, IsOk());
    // localIP4Addrs gives the filtered interface list; on a machine with no such address this loop
    // checks nothing.
    for (const std::string& a : localIP4Addrs()) {
        EXPECT_TRUE(isIPv4(a)) << a;
        EXPECT_FALSE(a.starts_with("127.")) << a;
    }
    const auto host = RealNetEnv().HostName();
    ASSERT_THAT(host, IsOk());
    EXPECT_FALSE(host->empty());
    const auto local = RealNetEnv().LookupHost("localhost");  // answered from the hosts file
    ASSERT_THAT(local, IsOk());
    EXPECT_FALSE(local->empty());

    test::ScopedLogCapture cap;
    EXPECT_TRUE(isIPv4(DetermineLocalIP()));
}

}  // namespace
}  // namespace tb::detecthost
