#pragma once
// Internal path helpers of the route table, shared with its tests.

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tb::webserver {

// Lexical clean of a rooted path: "." dropped, ".." removes the segment before it (never above
// the root), repeated slashes collapsed, no trailing slash ("/" alone stays).
[[nodiscard]] std::string cleanRooted(std::string_view path);

// Percent-decoding of a request path: "+" stays itself. Error: "invalid URL escape \"%zz\"".
[[nodiscard]] Result<std::string> unescapePath(std::string_view text);

}  // namespace tb::webserver
