// Any payload: the sniffer reads only its first 512 bytes and the classifications exclude each
// other.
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
    // At most one of document, label image and foreign data.
    const int kinds = int{tb::util::IsPDFFile(payload)} + int{tb::util::IsImageFile(payload)} +
                      int{tb::util::IsForeignData(payload)};
    if (kinds > 1) {
        std::abort();
    }
    return 0;
}
