#pragma once
// The table the build step generates: each built-in web file as one gzip stream, sorted by name.

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace tb::embed::detail {

struct AssetBlob {
    std::string_view Name;
    const unsigned char* Data;
    std::size_t Size;
};

[[nodiscard]] std::span<const AssetBlob> Assets();

}  // namespace tb::embed::detail
