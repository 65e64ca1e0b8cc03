#pragma once
// Internals of the packing slip, shared with its tests.

#include <cstddef>
#include <string>
#include <string_view>

namespace tb::zpl {

// x as "$%.2f": two decimals of the exact binary value, an exact half going to the even digit;
// a negative amount keeps its minus sign after the dollar sign ("$-1.50").
[[nodiscard]] std::string currency(double x);

// The first `amount` bytes of `input`, or all of it when it is shorter. Counts bytes, so a cut
// may split a multi-byte UTF-8 character: the printer's font table works on bytes too.
[[nodiscard]] std::string_view substr(std::string_view input, std::size_t amount);

}  // namespace tb::zpl
