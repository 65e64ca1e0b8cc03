/*
 * Implements byte-wise text helpers: ASCII case folding and comparison, percent encoding and
 * decoding, and tidying of library and errno texts for error messages.
 */
#include "common/text.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "common/quote.hpp"

namespace tb {

std::string ToLowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = ToLowerAscii(c);
    }
    return out;
}

// The four-iterator std::equal also compares lengths, so "ab" and "AbC" differ.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return ToLowerAscii(x) == ToLowerAscii(y); });
}

std::string PercentEncode(std::string_view text, bool (*keep)(char)) {
    static constexpr std::string_view kHex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (keep(c)) {
            out += c;
            continue;
        }
        const auto u = static_cast<unsigned char>(c);
        out += '%';
        // The high four bits select the first digit and the low four the second: a blank (0x20)
        // becomes "%20".
        out += kHex[u >> 4U];
        out += kHex[u & 0x0fU];
    }
    return out;
}

bool HasValidPercentEscapes(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        // i + 2 >= size rejects a '%' among the last two bytes: "a%4" fails, while "%41" alone
        // passes.
        if (text[i] == '%' &&
            (i + 2 >= text.size() || HexValue(text[i + 1]) < 0 || HexValue(text[i + 2]) < 0)) {
            return false;
        }
    }
    return true;
}

Result<std::string> PercentDecode(std::string_view text, bool plusAsSpace) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+' && plusAsSpace) {
            out += ' ';
            continue;
        }
        if (c != '%') {
            out += c;
            continue;
        }
        if (i + 2 >= text.size() || HexValue(text[i + 1]) < 0 || HexValue(text[i + 2]) < 0) {
            // substr clamps at the end of the text, so a truncated escape such as "%4" is quoted
            // as it stands.
            return Fail("invalid URL escape " + Quote(text.substr(i, 3)));
        }
        // "%41" gives 4 * 16 + 1 = 65, that is 'A'; i += 2 then skips the two digits.
        out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
        i += 2;
    }
    return out;
}

std::string_view WithoutErrorTag(std::string_view what) {
    // Only a leading '[' is stripped, together with everything up to and including the first "] ";
    // any other text is returned unchanged.
    if (const auto close = what.find("] "); what.starts_with('[') && close != what.npos) {
        what.remove_prefix(close + 2);
    }
    return what;
}

std::string ErrnoText(int err) {
    const char* desc = strerrordesc_np(err);
    std::string text = desc != nullptr ? desc : "errno " + std::to_string(err);
    // desc or the "errno N" fallback is never empty, so text[0] exists.
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

}  // namespace tb
