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

[[nodiscard]] constexpr char ToLowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
[[nodiscard]] std::string ToLowerAscii(std::string_view text);

// Equal but for the case of ASCII letters; other bytes must match exactly.
[[nodiscard]] bool EqualsIgnoreCase(std::string_view a, std::string_view b);

[[nodiscard]] constexpr bool IsAsciiAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Writes every byte for which `keep` is false as %XX (upper-case hexadecimal).
[[nodiscard]] std::string PercentEncode(std::string_view text, bool (*keep)(char));

// True when every "%" is followed by two hexadecimal digits.
[[nodiscard]] bool HasValidPercentEscapes(std::string_view text);

// Decodes %XX escapes (and "+" as a blank when `plusAsSpace`, as in query strings). A "%" not
// followed by two hexadecimal digits gives "invalid URL escape" with the quoted escape.
[[nodiscard]] Result<std::string> PercentDecode(std::string_view text, bool plusAsSpace);

// An error text without the bracketed tag some libraries put first
// ("[json.exception.parse_error.101] parse error at ..." gives "parse error at ..."): the tag helps
// nobody reading the log.
[[nodiscard]] std::string_view WithoutErrorTag(std::string_view what);

// The system's description of an errno value with a lower-case first letter, the form every
// error text here uses ("open /x: no such file or directory"). Thread-safe.
[[nodiscard]] std::string ErrnoText(int err);

}  // namespace tb
