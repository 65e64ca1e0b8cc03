// Any lpstat output: the linear parser agrees with a plain position-by-position reading of the
// pattern "device for (.*?):", and every name lies within one line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tbprint/printer_private.hpp"

namespace {

// Tries a match at every position. A name runs from after the prefix to the first ':'; a newline
// before any colon abandons that match and scanning goes on one byte later. For example, "device
// for lp0: usb" gives "lp0", and scanning resumes after the colon.
std::vector<std::string> reference(std::string_view out) {
    constexpr std::string_view kPrefix = "device for ";
    std::vector<std::string> names;
    std::size_t pos = 0;
    while (pos < out.size()) {
        if (out.substr(pos).starts_with(kPrefix)) {
            const std::size_t start = pos + kPrefix.size();
            std::size_t end = start;
            while (end < out.size() && out[end] != ':' && out[end] != '\n') {
                ++end;
            }
            if (end < out.size() && out[end] == ':') {
                names.emplace_back(out.substr(start, end - start));
                pos = end + 1;
                continue;
            }
        }
        ++pos;
    }
    return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view out(reinterpret_cast<const char*>(data), size);
    const auto names = tb::tbprint::parseLpStat(out);
    // Names must match in count, order and text.
    if (names != reference(out)) {
        std::abort();
    }
    for (const auto& name : names) {
        if (name.find('\n') != std::string::npos || name.find(':') != std::string::npos) {
            std::abort();
        }
    }
    return 0;
}
