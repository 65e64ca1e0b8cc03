/*
 * Quotes text for log lines: Quote walks the bytes, copying each valid multi-byte UTF-8 sequence
 * whole, as measured by utf8SequenceLength, and escaping every other byte that is a quote, a
 * backslash, a control character or outside printable ASCII.
 */
#include "common/quote.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace tb {
namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not one.
std::size_t utf8SequenceLength(std::string_view s) {
    const auto b0 = static_cast<std::uint8_t>(s[0]);
    std::size_t n = 0;
    std::uint32_t min = 0;
    // Lead bytes C0, C1 and F5 to FF are refused here; the checks below refuse overlong 3- and
    // 4-byte forms, code points past 0x10FFFF and surrogates.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2;
        min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        min = 0x10000;
    } else {
        return 0;
    }
    if (s.size() < n) {
        return 0;
    }
    // The lead byte keeps 7 - n payload bits: C3 A9 gives cp 0xE9, at least 0x80, so length 2.
    std::uint32_t cp = b0 & (0x7Fu >> n);
    for (std::size_t i = 1; i < n; ++i) {
        const auto b = static_cast<std::uint8_t>(s[i]);
        if ((b & 0xC0u) != 0x80u) {
            return 0;
        }
        cp = (cp << 6u) | (b & 0x3Fu);
    }
    const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    return (cp < min || cp > 0x10FFFF || surrogate) ? 0 : n;
}

}  // namespace

std::string Quote(std::string_view text) {
    static constexpr std::array<char, 16> kHex = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                  '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<std::uint8_t>(text[i]);
        if (c >= 0x80) {
            // Bytes of a rejected sequence fall through one at a time: E0 80 80 is overlong and
            // comes out as \xe0\x80\x80.
            if (const std::size_t n = utf8SequenceLength(text.substr(i)); n > 0) {
                out.append(text.substr(i, n));
                i += n;
                continue;
            }
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\a':
                out += "\\a";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\v':
                out += "\\v";
                break;
            default:
                // DEL (0x7F) and bytes at or above 0x80 that start no valid sequence are
                // hex-escaped as well.
                if (c < 0x20 || c >= 0x7F) {
                    out += "\\x";
                    out += kHex[c >> 4u];
                    out += kHex[c & 0xFu];
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += '"';
    return out;
}

}  // namespace tb
