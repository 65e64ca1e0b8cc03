#pragma once
// The one configuration record of the process, read from config.json at start.
// Printer, Online and Port change while the server runs and are reached only through accessors
// that take mu_; every other field is fixed once start-up has finished and is read unguarded.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tb::configuration {

class Config {
public:
    Config() = default;
    Config(const Config& other);
    Config& operator=(const Config& other);
    Config(Config&& other) noexcept;
    Config& operator=(Config&& other) noexcept;
    ~Config() = default;

    // Fixed after start-up.
    std::string Version;    // not stored in the file
    std::string BuildDate;  // not stored in the file
    std::string Host;
    std::string SecurePort;
    bool OpenBrowser = false;
    std::string Username;
    std::string Password;
    std::string HeartBeatURL;
    std::int32_t HeartBeatInterval = 0;
    std::map<std::string, std::string> HeartBeatParams;
    bool UseSSL = false;
    std::string LogoPath;
    std::string ExecPath;  // not stored in the file
    std::vector<std::map<std::string, std::string>> Queues;

    // Thread-safe: each read gives one whole value, each write replaces the whole value.
    [[nodiscard]] std::string Port() const;
    void SetPort(std::string port);
    [[nodiscard]] std::string Printer() const;
    void SetPrinter(std::string printer);
    [[nodiscard]] std::string Online() const;  // not stored in the file
    void SetOnline(std::string online);

    // Completes the defaults: Port "8080" and Printer "zebra" when empty; Online "1".
    void New();

private:
    mutable std::mutex mu_;
    std::string port_;     // guarded by mu_
    std::string printer_;  // guarded by mu_
    std::string online_;   // guarded by mu_
};

// Reads the text of config.json. Any text the file's rules call unusable gives an error whose
// message is the reader's explanation; the record is then not used at all.
[[nodiscard]] Result<Config> Parse(std::string_view text);

// The 155-byte config.json written on first start.
extern const std::string_view kInitConfigFile;

}  // namespace tb::configuration
