#include "common/text.hpp"

#include <cctype>
#include <cstring>
#include <string>

#include "common/quote.hpp"

namespace tb {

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
            return Fail("invalid URL escape " + Quote(text.substr(i, 3)));
        }
        out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
        i += 2;
    }
    return out;
}

std::string ErrnoText(int err) {
    const char* desc = strerrordesc_np(err);
    std::string text = desc != nullptr ? desc : "errno " + std::to_string(err);
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

}  // namespace tb
