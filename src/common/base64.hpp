#pragma once
// Base64 as labels, queue messages and heartbeat replies carry it (standard alphabet) and as flash
// cookies carry it (URL-safe alphabet). Both require "=" padding.

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tb {

// Decodes the standard alphabet with "=" padding required. Carriage returns and line feeds are
// skipped wherever they stand. Non-zero bits left over in the last character are ignored.
// Error text: "illegal base64 data at input byte N", N zero-based in `in` (skipped line breaks
// count). Thread-safe.
[[nodiscard]] Result<std::string> DecodeBase64(std::string_view in);

// Standard alphabet, padded.
[[nodiscard]] std::string EncodeBase64(std::string_view in);

// The same rules over the URL-safe alphabet ("-" and "_" in place of "+" and "/").
[[nodiscard]] Result<std::string> DecodeBase64Url(std::string_view in);
[[nodiscard]] std::string EncodeBase64Url(std::string_view in);

}  // namespace tb
