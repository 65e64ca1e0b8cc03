/*
 * Chooses one string from a list by preference: the first entry a predicate accepts, where the
 * prefix variant accepts entries starting with any given prefix.
 */
#include "strutil/strutil.hpp"

#include <algorithm>

namespace tb::strutil {

std::string ListFirstPreference(const std::vector<std::string>& list,
                                const std::function<bool(std::string_view)>& choose) {
    if (list.empty()) {
        return {};
    }
    const auto it =
        std::find_if(list.begin(), list.end(), [&](const std::string& s) { return choose(s); });
    // With no match the last entry wins: {"a", "b"} with prefixes {"c"} gives "b"; an empty prefix
    // list matches nothing.
    return it != list.end() ? *it : list.back();
}

std::string ListFirstPrefix(const std::vector<std::string>& list,
                            const std::vector<std::string>& prefixes) {
    return ListFirstPreference(list, [&](std::string_view s) {
        return std::any_of(prefixes.begin(), prefixes.end(),
                           [&](const std::string& p) { return s.starts_with(p); });
    });
}

}  // namespace tb::strutil
