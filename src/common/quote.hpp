#pragma once

#include <string>
#include <string_view>

namespace tb {

// `text` in double quotes with backslash escapes for quotes, backslashes and control characters;
// bytes that are not valid UTF-8 are written as \xNN. Used where a log line quotes a value.
[[nodiscard]] std::string Quote(std::string_view text);

// Values joined by single spaces inside brackets: ["a", "b"] -> "[a b]".
template <class Range>
[[nodiscard]] std::string BracketList(const Range& values) {
    std::string out = "[";
    bool first = true;
    for (const auto& v : values) {
        if (!first) {
            out += ' ';
        }
        first = false;
        out += v;
    }
    out += ']';
    return out;
}

}  // namespace tb
