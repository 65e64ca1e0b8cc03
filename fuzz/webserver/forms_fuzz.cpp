// URL-encoded forms and queries: no crash, escaping round-trips, and a body's fields come
// before the query's.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "webserver/forms.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    // The input is split at its first newline: before it is the query, after it the body. With no
    // newline the whole input is the query and the body is empty.
    const std::size_t cut = in.find('\n');
    const std::string_view query = in.substr(0, cut);
    const std::string_view body = cut == std::string_view::npos ? "" : in.substr(cut + 1);

    // Escaping then unescaping the whole input must give it back exactly.
    auto back = tb::webserver::QueryUnescape(tb::webserver::QueryEscape(in));
    if (!back || *back != in) {
        std::abort();
    }
    // Bodies over the MaxUrlEncodedBody passed to ReadForm are skipped, so the checks below only
    // see bodies within that limit.
    if (body.size() > (1U << 16)) {
        return 0;
    }
    const auto q = tb::webserver::ParseQuery(query, 64);
    const auto b = tb::webserver::ParseQuery(body, 64);
    const tb::webserver::Form form =
        tb::webserver::ReadForm("POST", query, "application/x-www-form-urlencoded", body,
                                {.MaxUrlEncodedBody = 1 << 16, .MaxPairs = 64, .Multipart = {}});
    // Each form field must hold exactly its body values plus its query values, and where the body
    // has the field, the body's first value comes first.
    for (const auto& [name, values] : form.AllValues()) {
        std::size_t expected = 0;
        if (auto it = b.Values.find(name); it != b.Values.end()) {
            expected += it->second.size();
            if (values.front() != it->second.front()) {
                std::abort();
            }
        }
        if (auto it = q.Values.find(name); it != q.Values.end()) {
            expected += it->second.size();
        }
        if (values.size() != expected) {
            std::abort();
        }
    }
    return 0;
}
