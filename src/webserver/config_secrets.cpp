#include "webserver/config_secrets.hpp"

#include <cstddef>
#include <map>
#include <optional>
#include <vector>

#include "webserver/http_message.hpp"

namespace tb::webserver {

namespace {

// One string value that holds a secret: where its token (quotes included) stands, and which
// slot it fills ("password", or "queues/<index>/secret").
struct SecretValue {
    std::size_t Begin = 0;
    std::size_t End = 0;
    std::string Slot;
    std::string Raw;  // the token as written, quotes included
};

// A JSON scanner that records where the secret values are. It checks structure only as far as
// finding them needs; the start-up reader decides whether the text is usable.
class Scanner {
public:
    explicit Scanner(std::string_view text) : t_(text) {}

    // False when the text is not JSON.
    bool Scan() {
        skipSpace();
        if (!value(0, "", "")) {
            return false;
        }
        skipSpace();
        return i_ == t_.size();
    }

    [[nodiscard]] const std::vector<SecretValue>& Secrets() const { return secrets_; }

private:
    static constexpr int kMaxDepth = 512;

    void skipSpace() {
        while (i_ < t_.size() &&
               (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) {
            ++i_;
        }
    }

    // A string token from i_; its undecoded content in `raw` (escapes as written).
    bool string(std::string_view& raw) {
        if (i_ >= t_.size() || t_[i_] != '"') {
            return false;
        }
        const std::size_t start = ++i_;
        while (i_ < t_.size() && t_[i_] != '"') {
            if (static_cast<unsigned char>(t_[i_]) < 0x20) {
                return false;
            }
            i_ += t_[i_] == '\\' ? std::size_t{2} : std::size_t{1};
        }
        if (i_ >= t_.size()) {
            return false;
        }
        raw = t_.substr(start, i_ - start);
        ++i_;
        return true;
    }

    // `path` names the container this value sits in ("" top level, "queues" the queue list,
    // "queue" one entry); `slot` is what a string here fills, empty when nothing secret.
    bool value(int depth, std::string_view path, const std::string& slot) {
        if (depth > kMaxDepth || i_ >= t_.size()) {
            return false;
        }
        const char c = t_[i_];
        if (c == '"') {
            const std::size_t begin = i_;
            std::string_view raw;
            if (!string(raw)) {
                return false;
            }
            // A queue entry that is a bare string is not a secret, only its "secret" member.
            if (!slot.empty() && path != "queue") {
                secrets_.push_back({begin, i_, slot, std::string(t_.substr(begin, i_ - begin))});
            }
            return true;
        }
        if (c == '{') {
            return object(depth, path, slot);
        }
        if (c == '[') {
            return array(depth, path);
        }
        // Numbers and literals: whatever runs up to the next delimiter.
        const std::size_t start = i_;
        while (i_ < t_.size() && t_[i_] != ',' && t_[i_] != '}' && t_[i_] != ']' && t_[i_] != ' ' &&
               t_[i_] != '\t' && t_[i_] != '\n' && t_[i_] != '\r') {
            ++i_;
        }
        return i_ > start;
    }

    bool object(int depth, std::string_view path, const std::string& slot) {
        ++i_;
        skipSpace();
        if (i_ < t_.size() && t_[i_] == '}') {
            ++i_;
            return true;
        }
        while (true) {
            skipSpace();
            std::string_view key;
            if (!string(key)) {
                return false;
            }
            skipSpace();
            if (i_ >= t_.size() || t_[i_] != ':') {
                return false;
            }
            ++i_;
            skipSpace();
            std::string childSlot;
            std::string_view childPath;
            if (path.empty() && depth == 0 && EqualsIgnoreCase(key, "password")) {
                childSlot = "password";
            } else if (path.empty() && depth == 0 && EqualsIgnoreCase(key, "queues")) {
                childPath = "queues";
            } else if (path == "queue" && EqualsIgnoreCase(key, "secret")) {
                childSlot = slot + "/secret";
            }
            if (!value(depth + 1, childPath, childSlot)) {
                return false;
            }
            skipSpace();
            if (i_ < t_.size() && t_[i_] == ',') {
                ++i_;
                continue;
            }
            if (i_ < t_.size() && t_[i_] == '}') {
                ++i_;
                return true;
            }
            return false;
        }
    }

    bool array(int depth, std::string_view path) {
        ++i_;
        skipSpace();
        if (i_ < t_.size() && t_[i_] == ']') {
            ++i_;
            return true;
        }
        for (std::size_t index = 0;; ++index) {
            skipSpace();
            const bool entry = path == "queues";
            if (!value(depth + 1, entry ? "queue" : "",
                       entry ? "queues/" + std::to_string(index) : std::string())) {
                return false;
            }
            skipSpace();
            if (i_ < t_.size() && t_[i_] == ',') {
                ++i_;
                continue;
            }
            if (i_ < t_.size() && t_[i_] == ']') {
                ++i_;
                return true;
            }
            return false;
        }
    }

    std::string_view t_;
    std::size_t i_ = 0;
    std::vector<SecretValue> secrets_;
};

std::string placeholderToken() { return "\"" + std::string(kSecretPlaceholder) + "\""; }

// Replaces the given token ranges, which are in text order.
std::string replaceRanges(std::string_view text, const std::vector<SecretValue>& values,
                          const std::vector<std::string>& with) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    for (std::size_t k = 0; k < values.size(); ++k) {
        out.append(text.substr(at, values[k].Begin - at));
        out.append(with[k]);
        at = values[k].End;
    }
    out.append(text.substr(at));
    return out;
}

// For text that is not JSON: every string token that follows a "password" or "secret" name
// and a colon, wherever it stands.
std::vector<SecretValue> secretsByToken(std::string_view t) {
    std::vector<SecretValue> out;
    std::optional<std::string_view> lastKey;
    bool afterColon = false;
    for (std::size_t i = 0; i < t.size();) {
        const char c = t[i];
        if (c == '"') {
            const std::size_t begin = i++;
            while (i < t.size() && t[i] != '"' && t[i] != '\n') {
                i += t[i] == '\\' ? std::size_t{2} : std::size_t{1};
            }
            i = std::min(i + 1, t.size());
            const std::string_view token = t.substr(begin, i - begin);
            if (afterColon && lastKey &&
                (EqualsIgnoreCase(*lastKey, "\"password\"") ||
                 EqualsIgnoreCase(*lastKey, "\"secret\""))) {
                out.push_back({begin, i, "", std::string(token)});
                lastKey.reset();
            } else {
                lastKey = token;
            }
            afterColon = false;
        } else if (c == ':') {
            afterColon = lastKey.has_value();
            ++i;
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++i;
        } else {
            lastKey.reset();
            afterColon = false;
            ++i;
        }
    }
    return out;
}

}  // namespace

std::string MaskSecrets(std::string_view text) {
    Scanner scanner(text);
    const std::vector<SecretValue> secrets =
        scanner.Scan() ? scanner.Secrets() : secretsByToken(text);
    return replaceRanges(text, secrets,
                         std::vector<std::string>(secrets.size(), placeholderToken()));
}

Result<std::string> RestoreSecrets(std::string_view posted, std::string_view stored) {
    Scanner postedScan(posted);
    if (!postedScan.Scan()) {
        return std::string(posted);  // the reader will refuse it and say why
    }
    std::map<std::string, std::string> storedBySlot;
    Scanner storedScan(stored);
    if (storedScan.Scan()) {
        for (const auto& s : storedScan.Secrets()) {
            storedBySlot[s.Slot] = s.Raw;  // a later duplicate wins, as in the reader
        }
    }
    const std::string placeholder = placeholderToken();
    std::vector<SecretValue> toRestore;
    std::vector<std::string> with;
    for (const auto& s : postedScan.Secrets()) {
        if (s.Raw != placeholder) {
            continue;
        }
        const auto it = storedBySlot.find(s.Slot);
        if (it == storedBySlot.end()) {
            return Fail("the hidden value of \"" + s.Slot +
                        "\" has no stored value to keep; type the value itself");
        }
        toRestore.push_back(s);
        with.push_back(it->second);
    }
    return replaceRanges(posted, toRestore, with);
}

}  // namespace tb::webserver
