#pragma once

#include <string>

#include "configuration/config.hpp"

namespace tb::webserver {

// The address the server announces: "https://Host:SecurePort" with UseSSL, else
// "http://Host:Port" with the current Port.
[[nodiscard]] std::string getServerURL(const configuration::Config& config);

}  // namespace tb::webserver
