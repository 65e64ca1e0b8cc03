#pragma once
// Subcommands of tallowbird-zpl. Each takes the arguments after its name, writes its result to
// out and its complaints to err, and returns the process exit status: 0 done, 1 bad input,
// 2 bad usage.

#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tb::zpl::cli {

using Args = std::span<const std::string_view>;

int RunImage(Args args, std::FILE* out, std::FILE* err);
// Writes the slip even when the JSON was partly unreadable (as the server prints it), then
// exits 1 with the reader's complaint.
int RunPackList(Args args, std::FILE* out, std::FILE* err);

// The whole file, refused above limit bytes.
[[nodiscard]] Result<std::string> ReadFile(std::string_view path, std::size_t limit);

}  // namespace tb::zpl::cli
