#pragma once
// The files a first start writes into the program's folder: config.json, cert.pem and key.pem.
// A file that exists is never touched, whatever it holds.

#include <sys/types.h>

#include <optional>
#include <string>

#include "app/tls_files.hpp"
#include "common/result.hpp"

namespace tb::app {

// Hands out the first-run certificate and key: the pair embedded at build time when there is
// one, else a pair made on first use (once per start).
class TlsMaterial {
public:
    explicit TlsMaterial(std::string execPath) : execPath_(std::move(execPath)) {}
    [[nodiscard]] Result<PemPair> Get();

private:
    std::string execPath_;
    std::optional<PemPair> pair_;
};

// Creates the file, or cuts it to nothing, writes `content` whole and leaves it with `mode`.
[[nodiscard]] Status writeFileWithMode(const std::string& path, std::string_view content,
                                       mode_t mode);

[[nodiscard]] Status createConfigFile(const std::string& path);
[[nodiscard]] Status createCertFile(const std::string& path, TlsMaterial& tls);
[[nodiscard]] Status createCertKeyFile(const std::string& path, TlsMaterial& tls);

[[nodiscard]] Status createConfigFileIfNotExist(const std::string& execPath);
[[nodiscard]] Status createCertFileIfNotExist(const std::string& execPath, TlsMaterial& tls);
[[nodiscard]] Status createCertKeyFileIfNotExist(const std::string& execPath, TlsMaterial& tls);

}  // namespace tb::app
