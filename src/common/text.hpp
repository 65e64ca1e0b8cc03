#pragma once
// Small text helpers shared by the parsers and the error messages.

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tb {

// The value of one hexadecimal digit, or -1 when `c` is not one.
[[nodiscard]] constexpr int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// `c` in lower case when it is an ASCII capital letter; any other byte unchanged.
[[nodiscard]] constexpr char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Decodes %XX escapes (and "+" as a blank when `plusAsSpace`, as in query strings). A "%" not
// followed by two hexadecimal digits gives "invalid URL escape" with the quoted escape.
[[nodiscard]] Result<std::string> PercentDecode(std::string_view text, bool plusAsSpace);

// The system's description of an errno value with a lower-case first letter, the form every
// error text here uses ("open /x: no such file or directory"). Thread-safe.
[[nodiscard]] std::string ErrnoText(int err);

}  // namespace tb
