#include "webserver/forms.hpp"

#include <optional>

#include "common/quote.hpp"
#include "common/text.hpp"
#include "webserver/media_type.hpp"

namespace tb::webserver {
namespace {

constexpr std::string_view kHex = "0123456789ABCDEF";

const std::vector<std::string>& noValues() {
    static const std::vector<std::string> empty;
    return empty;
}

const std::vector<FileUpload>& noFiles() {
    static const std::vector<FileUpload> empty;
    return empty;
}

void appendValues(FormValues& to, FormValues from) {
    for (auto& [name, values] : from) {
        auto& dest = to[name];
        dest.insert(dest.end(), std::make_move_iterator(values.begin()),
                    std::make_move_iterator(values.end()));
    }
}

}  // namespace

Result<std::string> QueryUnescape(std::string_view text) { return PercentDecode(text, true); }

std::string QueryEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.' || c == '~') {
            out += c;
        } else if (c == ' ') {
            out += '+';
        } else {
            const auto u = static_cast<unsigned char>(c);
            out += '%';
            out += kHex[u >> 4U];
            out += kHex[u & 0x0fU];
        }
    }
    return out;
}

ParsedQuery ParseQuery(std::string_view query, std::size_t maxPairs) {
    ParsedQuery out;
    auto note = [&out](std::string text) {
        if (out.Error.empty()) {
            out.Error = std::move(text);
        }
    };
    std::size_t pairs = 0;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.find(';') != std::string_view::npos) {
            note("invalid semicolon separator in query");
            continue;
        }
        if (pair.empty()) {
            continue;
        }
        if (pairs == maxPairs) {
            note("too many fields in query");
            break;
        }
        ++pairs;
        const std::size_t eq = pair.find('=');
        auto name = QueryUnescape(pair.substr(0, eq));
        if (!name) {
            note(name.error().Message);
            continue;
        }
        auto value =
            QueryUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
        if (!value) {
            note(value.error().Message);
            continue;
        }
        out.Values[std::move(*name)].push_back(std::move(*value));
    }
    return out;
}

std::string_view Form::Get(std::string_view name) const {
    const auto& values = Values(name);
    return values.empty() ? std::string_view{} : std::string_view(values.front());
}

const std::vector<std::string>& Form::Values(std::string_view name) const {
    auto it = values_.find(name);
    return it == values_.end() ? noValues() : it->second;
}

const FileUpload* Form::File(std::string_view name) const {
    const auto& files = Files(name);
    return files.empty() ? nullptr : &files.front();
}

const std::vector<FileUpload>& Form::Files(std::string_view name) const {
    auto it = files_.find(name);
    return it == files_.end() ? noFiles() : it->second;
}

enum class BodyKind { None, UrlEncoded, Multipart };

struct FormReader::State {
    FormLimits limits;
    ParsedQuery query;
    BodyKind kind = BodyKind::None;
    std::string body;  // URL-encoded bytes, at most the limit
    std::optional<MultipartParser> multipart;
    std::string bodyError;
};

FormReader::FormReader(std::string_view method, std::string_view rawQuery,
                       std::string_view contentType, FormLimits limits)
    : s_(std::make_unique<State>()) {
    State& s = *s_;
    s.limits = std::move(limits);
    s.query = ParseQuery(rawQuery, s.limits.MaxPairs);
    auto mt = ParseMediaType(contentType.empty() ? "application/octet-stream" : contentType);
    if (!mt) {
        return;
    }
    if (mt->Type == "application/x-www-form-urlencoded") {
        if (method == "POST" || method == "PUT" || method == "PATCH") {
            s.kind = BodyKind::UrlEncoded;
        }
        return;
    }
    if (mt->Type == "multipart/form-data") {
        auto boundary = MultipartBoundary(contentType);
        if (!boundary) {
            s.bodyError = boundary.error().Message;
            return;
        }
        s.kind = BodyKind::Multipart;
        s.multipart.emplace(std::move(*boundary), s.limits.Multipart);
    }
}

FormReader::~FormReader() = default;
FormReader::FormReader(FormReader&&) noexcept = default;
FormReader& FormReader::operator=(FormReader&&) noexcept = default;

bool FormReader::WantsBody() const { return s_->kind != BodyKind::None && s_->bodyError.empty(); }

Status FormReader::Feed(std::string_view chunk) {
    State& s = *s_;
    if (!s.bodyError.empty()) {
        return Fail(s.bodyError);
    }
    switch (s.kind) {
        case BodyKind::None:
            return {};
        case BodyKind::UrlEncoded:
            if (chunk.size() > s.limits.MaxUrlEncodedBody - s.body.size()) {
                s.bodyError = "http: POST too large";
                s.body = {};
                return Fail(s.bodyError);
            }
            s.body += chunk;
            return {};
        case BodyKind::Multipart:
            if (auto ok = s.multipart->Feed(chunk); !ok) {
                s.bodyError = ok.error().Message;
                return ok;
            }
            return {};
    }
    return {};
}

Form FormReader::Finish() {
    State& s = *s_;
    Form form;
    form.queryError_ = s.query.Error;
    if (s.kind == BodyKind::UrlEncoded && s.bodyError.empty()) {
        ParsedQuery body = ParseQuery(s.body, s.limits.MaxPairs);
        s.body = {};
        form.bodyError_ = std::move(body.Error);
        form.values_ = std::move(body.Values);
        appendValues(form.values_, std::move(s.query.Values));
        return form;
    }
    form.values_ = std::move(s.query.Values);
    if (s.kind == BodyKind::Multipart && s.bodyError.empty()) {
        auto parsed = s.multipart->Finish();
        if (parsed) {
            appendValues(form.values_, std::move(parsed->Values));
            form.files_ = std::move(parsed->Files);
        } else {
            s.bodyError = parsed.error().Message;
        }
    }
    form.bodyError_ = s.bodyError;
    return form;
}

Form ReadForm(std::string_view method, std::string_view rawQuery, std::string_view contentType,
              std::string_view body, FormLimits limits) {
    FormReader reader(method, rawQuery, contentType, std::move(limits));
    if (reader.WantsBody()) {
        (void)reader.Feed(body);
    }
    return reader.Finish();
}

}  // namespace tb::webserver
