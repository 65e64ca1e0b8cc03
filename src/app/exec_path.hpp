#pragma once

#include <string>

namespace tb::app {

// The folder of the running executable, symbolic links resolved, without a trailing separator;
// empty when it cannot be determined.
[[nodiscard]] std::string ProgramFolder();

}  // namespace tb::app
