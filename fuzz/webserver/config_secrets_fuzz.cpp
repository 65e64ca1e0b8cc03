// The editor's secret hiding over any text, and request cookies: no crash, no unbounded work.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "webserver/config_secrets.hpp"
#include "webserver/cookies.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const std::string masked = tb::webserver::MaskSecrets(in);
    (void)tb::webserver::RestoreSecrets(masked, in);
    (void)tb::webserver::RestoreSecrets(in, masked);
    tb::webserver::Headers h;
    h.Add("Cookie", std::string(in));
    (void)tb::webserver::CookieValue(h, "login-token");
    return 0;
}
