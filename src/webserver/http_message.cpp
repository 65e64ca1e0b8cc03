/*
 * Implements the header list, the split of a request target, and the reply's commit rule. A
 * Response copies its headers into the sent set at the first commit, so later header edits are
 * lost; Finish commits with 200 if nothing did.
 */
#include "webserver/http_message.hpp"

#include <algorithm>

#include "util/sniff.hpp"

namespace tb::webserver {

void Headers::Set(std::string_view name, std::string value) {
    // The new value goes to the end, so the field moves behind any fields that followed its old
    // position.
    Erase(name);
    fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::Add(std::string_view name, std::string value) {
    fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::Erase(std::string_view name) {
    std::erase_if(fields_, [&](const auto& f) { return EqualsIgnoreCase(f.first, name); });
}

std::optional<std::string_view> Headers::Get(std::string_view name) const {
    for (const auto& [n, v] : fields_) {
        if (EqualsIgnoreCase(n, name)) {
            return v;
        }
    }
    return std::nullopt;
}

std::string_view Request::RawPath() const {
    std::string_view t = Target;
    // With no '?', find gives npos and substr keeps the whole target.
    return t.substr(0, t.find('?'));
}

std::string_view Request::RawQuery() const {
    std::string_view t = Target;
    const auto q = t.find('?');
    return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

void Response::WriteHeader(unsigned status) {
    if (committed_) {
        return;
    }
    committed_ = true;
    status_ = status;
    sent_ = header_;
}

void Response::Write(std::string_view data) {
    WriteHeader(200);
    body_.append(data);
}

void Response::Finish() {
    WriteHeader(200);
    // A handler's explicit Content-Type, even an empty one, suppresses sniffing.
    if (!body_.empty() && !sent_.Has("Content-Type")) {
        sent_.Set("Content-Type", std::string(util::SniffContentType(body_)));
    }
}

}  // namespace tb::webserver
