// Packing-slip requests: any body decodes without crashing and always renders a whole slip.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zpl/packlist.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const tb::zpl::PackListDecode decoded = tb::zpl::DecodePackList(body);
    if (decoded.Consumed > size) {
        std::abort();
    }
    const std::string slip = decoded.List.Generate();
    if (!slip.starts_with("^XA^CF,0,0,0^PR12^MD30^PW800^POI^CI13^LH0,20\n") ||
        !slip.ends_with("\n^PQ1\n^XZ")) {
        std::abort();
    }
    // The value that was read stands on its own: reading just those bytes gives the same slip.
    if (decoded.Outcome) {
        const tb::zpl::PackListDecode again =
            tb::zpl::DecodePackList(body.substr(0, decoded.Consumed));
        if (!again.Outcome || again.Consumed != decoded.Consumed || again.List.Generate() != slip) {
            std::abort();
        }
    }
    return 0;
}
