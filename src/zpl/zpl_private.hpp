#pragma once
// Row compression of the ZPL graphic-field encoder; used by zpl.cpp and its tests only.

#include <string>
#include <string_view>

namespace tb::zpl {

// One uncompressed row text (upper-case hexadecimal) given the uncompressed text of the row
// above (empty for the first row): ":" when they are equal, else the two stages below.
[[nodiscard]] std::string compress(std::string_view row, std::string_view lastRow);
// The trailing run of "0" becomes ","; failing that, the trailing run of "F" becomes "!".
[[nodiscard]] std::string compressTrailingZerosOrOnes(std::string_view s);
// Each run of n >= 2 equal characters becomes its count letters and the character once.
[[nodiscard]] std::string compressRepeatingCharacters(std::string_view s);

}  // namespace tb::zpl
