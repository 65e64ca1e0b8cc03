#pragma once
// The operator login: tokens handed out to browsers that logged in, kept for the whole run.

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>

#include "common/result.hpp"
#include "common/thread_annotations.hpp"

namespace tb::webserver {

inline constexpr std::string_view kLoginCookie = "login-token";

// A login token: 32 bytes from the system's secure random source as 64 lower-case hexadecimal
// digits. Error: "unable to make a login token: ..." when the source fails.
[[nodiscard]] Result<std::string> NewLoginToken();

// The tokens of this run. Thread-safe: logins add, every protected request looks up.
class LoginTokens {
public:
    // So many browsers have never logged in to one desk's print server; beyond it the oldest
    // token goes, so repeated logins cannot grow the set without end.
    static constexpr std::size_t kMaxTokens = 4096;

    // Makes a token and adds it.
    [[nodiscard]] Result<std::string> Issue() TB_EXCLUDES(mu_);
    [[nodiscard]] bool Contains(std::string_view token) const TB_EXCLUDES(mu_);

private:
    mutable Mutex mu_;
    std::unordered_set<std::string> tokens_ TB_GUARDED_BY(mu_);
    std::deque<std::string> order_ TB_GUARDED_BY(mu_);  // oldest first
};

// Byte-for-byte equality that takes the same time wherever the texts differ, and does not tell
// their lengths apart by time either.
[[nodiscard]] bool EqualConstantTime(std::string_view a, std::string_view b);

}  // namespace tb::webserver
