#pragma once
// The one configuration record of the process, read from config.json at start.
// Printer, Online and Port change while the server runs and are reached only through accessors,
// each guarded by its own SyncedText lock; every other field is fixed once start-up has finished
// and is read unguarded.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "common/thread_annotations.hpp"

namespace tb::configuration {

// A text that one thread may replace while others read it.
class SyncedText {
public:
    SyncedText() = default;
    SyncedText(const SyncedText& other) : value_(other.Get()) {}
    SyncedText& operator=(const SyncedText& other) {
        Set(other.Get());
        return *this;
    }
    ~SyncedText() = default;

    [[nodiscard]] std::string Get() const TB_EXCLUDES(mu_) {
        MutexLock lock(mu_);
        return value_;
    }
    void Set(std::string value) TB_EXCLUDES(mu_) {
        MutexLock lock(mu_);
        value_ = std::move(value);
    }

private:
    mutable Mutex mu_;
    std::string value_ TB_GUARDED_BY(mu_);
};

class Config {
public:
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
    void FillDefaults();

private:
    SyncedText port_;
    SyncedText printer_;
    SyncedText online_;
};

// A config.json beyond this is not a configuration file: start-up and the editor refuse it.
inline constexpr std::size_t kMaxConfigBytes = std::size_t{16} << 20U;

// Reads the text of config.json into a record whose fields start empty, false or 0.
//  - Members are applied in document order; a name matches a field exactly, else ignoring ASCII
//    letter case; the later of two members for one field wins. Unknown members (among them
//    "version", "build_date", "online", "exec_path") are ignored whatever they hold.
//  - null leaves a field as it was: as the document, as a member, as a value inside
//    "heart_beat_params" or a queue entry (the key keeps its earlier value, or stays absent), or
//    as a queue entry (an entry without keys).
//  - A later "heart_beat_params" or "queues" member replaces the earlier one as a whole.
// Anything else the file's rules call unusable (a wrong value type, an interval with a fraction or
// exponent or outside int32, a byte-order mark, a syntax error, text after the value, an empty
// text, a top level other than object or null, a string that is not valid UTF-8) gives an error
// whose message explains where and why, for the log. Nesting depth costs no stack.
[[nodiscard]] Result<Config> Parse(std::string_view text);

// The config.json written on first start.
inline constexpr std::string_view kInitConfigFile =
    "{\n"
    "    \"host\": \"localhost\",\n"
    "    \"port\": \"8080\",\n"
    "    \"secure_port\": \"8081\",\n"
    "    \"printer\": \"my_printer9000\",\n"
    "    \"open_browser\": true,\n"
    "    \"use_ssl\": false\n"
    "}";
static_assert(kInitConfigFile.size() == 155);

}  // namespace tb::configuration
