#pragma once
// File signatures that more than one package looks for.

#include <string_view>

namespace tb {

// Little-endian "II*\0" or big-endian "MM\0*".
[[nodiscard]] constexpr bool HasTiffSignature(std::string_view data) {
    using namespace std::string_view_literals;
    return data.starts_with("II*\0"sv) || data.starts_with("MM\0*"sv);
}

}  // namespace tb
