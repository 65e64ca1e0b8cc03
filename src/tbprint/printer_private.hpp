#pragma once
// Internals of the printer driver, shared with its tests only.

#include <string>
#include <string_view>
#include <vector>

namespace tb::tbprint {

// The queue names of `lpstat -v` output: the group of every non-overlapping match, left to right,
// of the pattern "device for (.*?):" where the lazy group never crosses a line feed. Names are not
// trimmed; a name reported twice is listed twice.
[[nodiscard]] std::vector<std::string> parseLpStat(std::string_view output);

// Path template of a job file: private to this user, recognisable when one is left behind.
inline constexpr char kJobFileTemplate[] = "/tmp/tallowbird-job-XXXXXX";

}  // namespace tb::tbprint
