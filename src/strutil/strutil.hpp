#pragma once
// Small list operations on texts, used to pick the preferred local address.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tb::strutil {

// The first element, from the front, for which `choose` is true; when none is, the last element;
// the empty text for an empty list.
[[nodiscard]] std::string ListFirstPreference(const std::vector<std::string>& list,
                                              const std::function<bool(std::string_view)>& choose);

// ListFirstPreference with "begins with one of `prefixes`" (byte-wise, case-sensitive).
[[nodiscard]] std::string ListFirstPrefix(const std::vector<std::string>& list,
                                          const std::vector<std::string>& prefixes);

}  // namespace tb::strutil
