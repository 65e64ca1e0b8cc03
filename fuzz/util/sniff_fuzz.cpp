// Any payload: the sniffer reads only its first 512 bytes and the two tests agree with its type.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/sniff.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view payload(reinterpret_cast<const char*>(data), size);
    const std::string_view type = tb::util::SniffContentType(payload);
    if (type.empty() || type != tb::util::SniffContentType(payload.substr(0, 512))) {
        std::abort();
    }
    // A document is never plain text, markup or unknown binary, so it is also an "image".
    if (tb::util::IsPDFFile(payload) && !tb::util::IsImageFile(payload)) {
        std::abort();
    }
    return 0;
}
