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

// `base` followed by `extra` with one entry per variable name, the later entry winning; the kept
// entry takes the place of the variable's last occurrence. "NAME=value" entries; an entry without
// '=' counts as a name of its own.
[[nodiscard]] std::vector<std::string> mergeEnv(const std::vector<std::string>& base,
                                                const std::vector<std::string>& extra);

// Path template of a job file: private to this user, recognisable when one is left behind.
inline constexpr char kJobFileTemplate[] = "/tmp/tallowbird-job-XXXXXX";

}  // namespace tb::tbprint
