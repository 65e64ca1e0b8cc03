#include "webserver/login.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>

#include "common/log.hpp"
#include "webserver/cookies.hpp"
#include "webserver/forms.hpp"
#include "webserver/operator_private.hpp"
#include "webserver/reply.hpp"
#include "webserver/template_funcs.hpp"

namespace tb::webserver {

Result<std::string> NewLoginToken() {
    std::array<unsigned char, 32> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        std::array<char, 256> why{};
        ERR_error_string_n(ERR_get_error(), why.data(), why.size());
        return Fail(std::string("unable to make a login token: ") + why.data());
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    token.reserve(bytes.size() * 2);
    for (const unsigned char b : bytes) {
        token += kHex[b >> 4U];
        token += kHex[b & 15U];
    }
    return token;
}

Result<std::string> LoginTokens::Issue() {
    auto token = NewLoginToken();
    if (!token) {
        return token;
    }
    MutexLock lock(mu_);
    if (order_.size() >= kMaxTokens) {
        tokens_.erase(order_.front());
        order_.pop_front();
    }
    tokens_.insert(*token);
    order_.push_back(*token);
    return token;
}

bool LoginTokens::Contains(std::string_view token) const {
    MutexLock lock(mu_);
    return tokens_.contains(std::string(token));
}

bool EqualConstantTime(std::string_view a, std::string_view b) {
    // Comparing digests makes the work independent of both lengths.
    std::array<unsigned char, SHA256_DIGEST_LENGTH> da{};
    std::array<unsigned char, SHA256_DIGEST_LENGTH> db{};
    SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da.data());  // NOLINT
    SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db.data());  // NOLINT
    const bool digestsMatch = CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
    return digestsMatch && a.size() == b.size();
}

void login(Context& ctx, Request& /*req*/, Response& res) {
    // The login page gets no page parameters at all.
    RenderPage(ctx, res, "/embed/login.html", std::nullopt);
}

void loginPost(Context& ctx, Request& req, Response& res) {
    const std::string user = BodyValue(req, "username");
    const std::string password = BodyValue(req, "password");
    // Both are compared in full, whatever the first gave, so timing tells nothing about either.
    const bool userMatches = EqualConstantTime(user, ctx.Config.Username);
    const bool passwordMatches = EqualConstantTime(password, ctx.Config.Password);
    if (!userMatches || !passwordMatches) {
        return;  // an empty 200: no message, nothing logged
    }
    auto token = ctx.Logins->Issue();
    if (!token) {
        TB_LOG("{}", token.error().Message);
        ErrorReply(res, 500, "Unable to log in");
        return;
    }
    // Lax keeps other sites' pages from riding on the login over plain HTTP; over HTTPS the
    // cookie may travel with other sites' label posts, which need it when a login is configured.
    AddCookie(
        res, kLoginCookie, *token,
        req.Tls ? "Path=/; HttpOnly; Secure; SameSite=None" : "Path=/; HttpOnly; SameSite=Lax");
    Redirect(res, req, "/");
}

}  // namespace tb::webserver
