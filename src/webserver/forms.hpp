#pragma once
// Form fields of a request: the URL query, a URL-encoded body and a multipart/form-data body with
// file uploads. The first value of a field is the first among its values in the query and the
// body: a URL-encoded body's values come before the query's, a multipart body's after them.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "webserver/multipart.hpp"

namespace tb::webserver {

// "+" becomes a blank and "%XX" its byte. Error: "invalid URL escape \"%zz\"" naming the bad
// escape (at most three bytes).
[[nodiscard]] Result<std::string> QueryUnescape(std::string_view text);

// The inverse: blank to "+", every byte but letters, digits and "-_.~" to "%XX".
[[nodiscard]] std::string QueryEscape(std::string_view text);

struct ParsedQuery {
    FormValues Values;
    std::string Error;  // the first problem met, empty when none; the other pairs are kept
};

// "a=1&b=2&a=3": pairs split at "&", name and value at the first "=". A pair holding ";" or a bad
// escape is skipped; empty pairs are ignored; pairs beyond `maxPairs` are dropped.
[[nodiscard]] ParsedQuery ParseQuery(std::string_view query, std::size_t maxPairs = 10000);

struct FormLimits {
    std::size_t MaxUrlEncodedBody = std::size_t{10} << 20;  // beyond: no body field is seen
    std::size_t MaxPairs = 10000;                           // per query and per body
    MultipartLimits Multipart;
};

// The fields of one request. Owns its uploads (and so any spill file); movable, not copyable.
class Form {
public:
    // The first value of `name`, empty when there is none.
    [[nodiscard]] std::string_view Get(std::string_view name) const;
    // Every plain value of `name` in order (empty when none).
    [[nodiscard]] const std::vector<std::string>& Values(std::string_view name) const;
    // The first file uploaded under `name`, or null.
    [[nodiscard]] const FileUpload* File(std::string_view name) const;
    [[nodiscard]] const std::vector<FileUpload>& Files(std::string_view name) const;

    [[nodiscard]] const FormValues& AllValues() const { return values_; }
    // The body's first problem: too large or malformed multipart (then it gave no field at all),
    // or a bad URL-encoded pair (skipped, the others kept). Empty when there was none.
    [[nodiscard]] const std::string& BodyError() const { return bodyError_; }
    // The query's parse problem, if any (its good pairs are still there).
    [[nodiscard]] const std::string& QueryError() const { return queryError_; }

private:
    friend class FormReader;
    FormValues values_;
    FormFiles files_;
    std::string bodyError_;
    std::string queryError_;
};

// Reads a request's form while its body streams in. The body counts only for a URL-encoded
// "Content-Type" with the method POST, PUT or PATCH, or a multipart/form-data "Content-Type"
// (any method). Not thread-safe; one per request.
class FormReader {
public:
    FormReader(std::string_view method, std::string_view rawQuery, std::string_view contentType,
               FormLimits limits = {});
    ~FormReader();
    FormReader(FormReader&&) noexcept;
    FormReader& operator=(FormReader&&) noexcept;
    FormReader(const FormReader&) = delete;
    FormReader& operator=(const FormReader&) = delete;

    // False when the body cannot add a field: the caller may skip or discard it.
    [[nodiscard]] bool WantsBody() const;

    // The next body bytes. An error means the rest of the body is of no use to the form (it then
    // holds only the query's fields); the caller may stop feeding.
    [[nodiscard]] Status Feed(std::string_view chunk);

    // The fields; body failures count as absent fields and show in Form::BodyError.
    [[nodiscard]] Form Finish();

private:
    struct State;
    std::unique_ptr<State> s_;
};

// One-shot convenience over FormReader.
[[nodiscard]] Form ReadForm(std::string_view method, std::string_view rawQuery,
                            std::string_view contentType, std::string_view body,
                            FormLimits limits = {});

}  // namespace tb::webserver
