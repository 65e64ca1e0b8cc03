#pragma once
// Media-type values of "Content-Type" and "Content-Disposition": a lower-cased type and its
// parameters.

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tb::webserver {

struct MediaType {
    std::string Type;  // lower case, e.g. "multipart/form-data"
    std::map<std::string, std::string, std::less<>> Params;  // names lower case, values unquoted
};

// Parses `type/subtype; name=value; name="quoted value"` (also a bare token such as "form-data").
// A quoted value takes backslash escapes only before special characters, so a Windows path in a
// file name keeps its backslashes. `name*=utf-8''percent%20text` is decoded. Errors:
// "mime: no media type", "mime: expected slash after first token", "mime: expected token after
// slash", "mime: unexpected content after media subtype", "mime: invalid media parameter",
// "mime: duplicate parameter name".
[[nodiscard]] Result<MediaType> ParseMediaType(std::string_view value);

}  // namespace tb::webserver
