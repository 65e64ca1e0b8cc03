#pragma once
// Small text helpers shared by the parsers and the error messages.

#include <string>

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

// The system's description of an errno value with a lower-case first letter, the form every
// error text here uses ("open /x: no such file or directory"). Thread-safe.
[[nodiscard]] std::string ErrnoText(int err);

}  // namespace tb
