#pragma once
// Keeps the configuration editor from showing credentials: the login password and every queue's
// secret are shown as a placeholder, and a save puts the stored value back wherever the
// placeholder is still there. Works on the file's text, so everything else stays as written.

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tb::webserver {

inline constexpr std::string_view kSecretPlaceholder = "(hidden: unchanged)";

// `text` with the string value of every secret member replaced by the placeholder: a top-level
// member named "password" and a member named "secret" of an entry of the top-level "queues"
// list (names compared without regard to ASCII case). Text that is not valid JSON is scanned
// token by token instead, and the value after any such name is hidden.
[[nodiscard]] std::string MaskSecrets(std::string_view text);

// `posted` with each placeholder in a secret member replaced by the value at the same place
// ("password", or "secret" of the queue entry with the same index) in `stored`, the file's
// current text. Error when a placeholder has no stored value to stand for.
[[nodiscard]] Result<std::string> RestoreSecrets(std::string_view posted, std::string_view stored);

}  // namespace tb::webserver
