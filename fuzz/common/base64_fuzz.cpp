// Decoding never crashes; whatever decodes re-encodes to text that decodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/base64.hpp"

// Both alphabets are checked. A failed decode must carry the expected message prefix; a successful
// one must re-encode to text that decodes to the same bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    for (const bool url : {false, true}) {
        auto decoded = url ? tb::DecodeBase64Url(in) : tb::DecodeBase64(in);
        if (!decoded) {
            if (!decoded.error().Message.starts_with("illegal base64 data at input byte ")) {
                std::abort();
            }
            continue;
        }
        const std::string again = url ? tb::EncodeBase64Url(*decoded) : tb::EncodeBase64(*decoded);
        auto back = url ? tb::DecodeBase64Url(again) : tb::DecodeBase64(again);
        if (!back || *back != *decoded) {
            std::abort();
        }
    }
    // Finally, the raw input itself, as arbitrary bytes, must survive standard encoding and
    // decoding unchanged.
    auto round = tb::DecodeBase64(tb::EncodeBase64(in));
    if (!round || *round != in) {
        std::abort();
    }
    return 0;
}
