/*
 * Parses a Content-Type or Content-Disposition value into a lower-cased type and a map of
 * parameters. ParseMediaType checks the text before the first semicolon with checkType. It then
 * calls consumeParam repeatedly; that reads one "; name = value" with consumeToken and
 * consumeValue and hands back the unread rest. Names that contain "*" are gathered per base name
 * in a separate map. Once every parameter is read, each such group is decoded from one extended
 * value or joined from numbered pieces, and the result overwrites any plain parameter of the same
 * base name.
 */
#include "webserver/media_type.hpp"

#include <cstddef>
#include <optional>
#include <string>

#include "common/text.hpp"
#include "fmt/format.h"

namespace tb::webserver {
namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The separator set also counts backslash and double quote, so an escape inside a quoted value is
// honoured only before one of these characters.
bool isTSpecial(char c) {
    return std::string_view(R"(()<>@,;:\"/[]?=)").find(c) != std::string_view::npos;
}

// Space, control bytes, DEL and every byte of 0x80 and above fail the range test whether char is
// signed or not.
bool isTokenChar(char c) { return c > 0x20 && c < 0x7f && !isTSpecial(c); }

std::string_view trimLeft(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) {
        s.remove_prefix(1);
    }
    return s;
}

std::string_view trim(std::string_view s) {
    s = trimLeft(s);
    while (!s.empty() && isSpace(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// The leading token of `v` and what follows it.
std::pair<std::string_view, std::string_view> consumeToken(std::string_view v) {
    std::size_t n = 0;
    while (n < v.size() && isTokenChar(v[n])) {
        ++n;
    }
    return {v.substr(0, n), v.substr(n)};
}

// A token or a quoted string. Nothing consumed means no value.
std::pair<std::string, std::string_view> consumeValue(std::string_view v) {
    // An empty rest comes back unchanged; consumeParam reads an unchanged rest as "no value".
    if (v.empty()) {
        return {"", v};
    }
    // An unquoted value is a token, which may be empty when the first character is not a token
    // character; the rest is then unchanged and the parameter is refused.
    if (v.front() != '"') {
        auto [tok, rest] = consumeToken(v);
        return {std::string(tok), rest};
    }
    // Trace: "a\"b" gives a"b because the quote is a separator, while "C:\dir" keeps its backslash
    // because 'd' is not.
    std::string out;
    for (std::size_t i = 1; i < v.size(); ++i) {
        const char c = v[i];
        if (c == '"') {
            return {out, v.substr(i + 1)};
        }
        // A browser that sends a Windows path does not escape its backslashes: only an escape
        // of a special character is taken as one.
        if (c == '\\' && i + 1 < v.size() && isTSpecial(v[i + 1])) {
            out += v[i + 1];
            ++i;
            continue;
        }
        // A line break inside quotes, like a missing closing quote, yields no value at all.
        if (c == '\r' || c == '\n') {
            return {"", v};
        }
        out += c;
    }
    return {"", v};  // no closing quote
}

struct Param {
    std::string Name;
    std::string Value;
    std::string_view Rest;
};

// Trace: "; Name = x; y" gives name "name", value "x" and rest "; y"; a missing ';', name or '='
// gives nullopt.
std::optional<Param> consumeParam(std::string_view v) {
    std::string_view rest = trimLeft(v);
    if (rest.empty() || rest.front() != ';') {
        return std::nullopt;
    }
    rest = trimLeft(rest.substr(1));
    auto [name, afterName] = consumeToken(rest);
    if (name.empty()) {
        return std::nullopt;
    }
    rest = trimLeft(afterName);
    if (rest.empty() || rest.front() != '=') {
        return std::nullopt;
    }
    rest = trimLeft(rest.substr(1));
    auto [value, afterValue] = consumeValue(rest);
    // A quoted empty value ("") consumes two characters and is kept; only a value that consumed
    // nothing is refused.
    if (value.empty() && afterValue.size() == rest.size()) {
        return std::nullopt;
    }
    return Param{ToLowerAscii(name), std::move(value), afterValue};
}

// charset'language'percent-encoded; only UTF-8 and US-ASCII are taken.
std::optional<std::string> percentDecoded(std::string_view s) {
    auto decoded = PercentDecode(s, false);
    return decoded ? std::optional<std::string>(std::move(*decoded)) : std::nullopt;
}

// Trace: "UTF-8'en'a%20b" has quotes at 5 and 8, charset "utf-8", text "a%20b", which decodes to
// "a b"; the language between the quotes is ignored, and empty text is refused.
std::optional<std::string> decodeExtended(std::string_view v) {
    const std::size_t q1 = v.find('\'');
    if (q1 == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t q2 = v.find('\'', q1 + 1);
    if (q2 == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string charset = ToLowerAscii(v.substr(0, q1));
    if (charset != "us-ascii" && charset != "utf-8") {
        return std::nullopt;
    }
    const std::string_view text = v.substr(q2 + 1);
    if (text.empty()) {
        return std::nullopt;
    }
    return percentDecoded(text);
}

// Runs on the trimmed, lower-cased base, so a bare token passes, and "type/subtype" passes only
// when nothing follows the subtype.
Status checkType(std::string_view s) {
    auto [type, rest] = consumeToken(s);
    if (type.empty()) {
        return Fail("mime: no media type");
    }
    if (rest.empty()) {
        return {};
    }
    if (rest.front() != '/') {
        return Fail("mime: expected slash after first token");
    }
    auto [subtype, after] = consumeToken(rest.substr(1));
    if (subtype.empty()) {
        return Fail("mime: expected token after slash");
    }
    if (!after.empty()) {
        return Fail("mime: unexpected content after media subtype");
    }
    return {};
}

}  // namespace

Result<MediaType> ParseMediaType(std::string_view value) {
    // Without a semicolon, npos makes the base the whole value.
    const std::size_t semi = value.find(';');
    const std::string_view base = value.substr(0, semi);
    MediaType out;
    out.Type = ToLowerAscii(trim(base));
    if (auto ok = checkType(out.Type); !ok) {
        return tl::unexpected(ok.error());
    }
    // Parameters with a "*" (RFC 2231 extended values and continuations) are gathered apart and
    // stitched together at the end.
    std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> starred;
    // Slicing by the base's length leaves v empty or starting at the first ';'.
    std::string_view v = value.substr(base.size());
    while (!v.empty()) {
        v = trimLeft(v);
        if (v.empty()) {
            break;
        }
        auto p = consumeParam(v);
        if (!p) {
            // A lone ';' left at the end ends the loop instead of failing.
            if (trim(v) == ";") {
                break;  // a trailing semicolon is harmless
            }
            return Fail("mime: invalid media parameter");
        }
        // Trace: "filename*" goes to starred["filename"]["filename*"] and "filename*0" to
        // starred["filename"]["filename*0"], keeping the full names as keys.
        auto* target = &out.Params;
        if (const std::size_t star = p->Name.find('*'); star != std::string::npos) {
            target = &starred[p->Name.substr(0, star)];
        }
        // Repeating a name with the same value is tolerated; only a differing value fails.
        if (auto it = target->find(p->Name); it != target->end() && it->second != p->Value) {
            return Fail("mime: duplicate parameter name");
        }
        (*target)[p->Name] = p->Value;
        v = p->Rest;
    }
    for (const auto& [name, pieces] : starred) {
        // A single extended value takes priority over any numbered pieces; if it does not decode,
        // nothing is written and a plain value of that name stays.
        if (auto single = pieces.find(name + "*"); single != pieces.end()) {
            if (auto decoded = decodeExtended(single->second)) {
                out.Params[name] = std::move(*decoded);
            }
            continue;
        }
        std::string joined;
        bool valid = false;
        // Pieces are read from index 0 upward and the first missing index stops the join. Trace:
        // title*0="a" and title*1*=%41 join to "aA". Only piece 0 carries a charset, so it alone
        // goes through decodeExtended.
        for (std::size_t n = 0; n < pieces.size(); ++n) {
            const std::string simple = fmt::format("{}*{}", name, n);
            if (auto it = pieces.find(simple); it != pieces.end()) {
                valid = true;
                joined += it->second;
                continue;
            }
            auto it = pieces.find(simple + "*");
            if (it == pieces.end()) {
                break;
            }
            valid = true;
            auto decoded = n == 0 ? decodeExtended(it->second) : percentDecoded(it->second);
            // A piece that does not decode is skipped but still counts toward making the joined
            // value valid.
            if (decoded) {
                joined += *decoded;
            }
        }
        // Nothing is written when piece 0 is absent, since the loop then stops before any piece is
        // found.
        if (valid) {
            out.Params[name] = std::move(joined);
        }
    }
    return out;
}

}  // namespace tb::webserver
