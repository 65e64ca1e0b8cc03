#include "webserver/cookies.hpp"

namespace tb::webserver {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

}  // namespace

std::optional<std::string> CookieValue(const Headers& h, std::string_view name) {
    for (const auto& [field, line] : h.All()) {
        if (!EqualsIgnoreCase(field, "Cookie")) {
            continue;
        }
        std::string_view rest = line;
        while (!rest.empty()) {
            const auto semi = rest.find(';');
            const std::string_view pair = trim(rest.substr(0, semi));
            rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
            const auto eq = pair.find('=');
            if (eq == std::string_view::npos || trim(pair.substr(0, eq)) != name) {
                continue;
            }
            std::string_view value = trim(pair.substr(eq + 1));
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                value = value.substr(1, value.size() - 2);
            }
            return std::string(value);
        }
    }
    return std::nullopt;
}

void AddCookie(Response& res, std::string_view name, std::string_view value,
               std::string_view attributes) {
    std::string line;
    line.reserve(name.size() + value.size() + attributes.size() + 3);
    line.append(name).append("=").append(value);
    if (!attributes.empty()) {
        line.append("; ").append(attributes);
    }
    res.Header().Add("Set-Cookie", std::move(line));
}

}  // namespace tb::webserver
