/*
 * Writes config.json, cert.pem and key.pem into the program's folder, each only when nothing
 * exists at that path. The certificate and key both come from one TlsMaterial, which keeps the
 * first pair it produces, so the two files written in one start belong together. The config file
 * and the certificate get mode 0644, the key 0600.
 */
#include "app/first_run.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "build_info.hpp"
#include "common/posix_file.hpp"
#include "configuration/config.hpp"

namespace tb::app {

namespace {

// A key.pem beyond this is not a key worth keeping.
constexpr std::size_t kMaxKeyBytes = 1 << 20;

// Any entry counts, directories included; a stat that fails for any reason counts as absent, and
// the write that follows reports the problem.
bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::vector<std::string> certificateNames() {
    std::vector<std::string> names{"localhost"};
    // The array starts zeroed and gethostname may fill at most size-1 bytes, so the last byte
    // stays zero and the name is terminated even when cut short.
    std::array<char, 256> host{};
    if (::gethostname(host.data(), host.size() - 1) == 0 && host[0] != '\0' &&
        std::string_view(host.data()) != "localhost") {
        names.emplace_back(host.data());
    }
    return names;
}

}  // namespace

Result<PemPair> TlsMaterial::Get() {
    if (!pair_) {
        if (build::kHaveEmbeddedCert) {
            pair_ = PemPair{build::kEmbeddedCert, build::kEmbeddedKey};
        } else {
            // A key that survived a lost certificate gets a new certificate of its own, so the
            // pair on disk still belongs together.
            const std::string keyPath = execPath_ + "/key.pem";
            auto read = ReadFile(keyPath, kMaxKeyBytes);
            // A key.pem that cannot be read, or is larger than kMaxKeyBytes, is treated as
            // missing, and a fresh key is made.
            std::string existingKey =
                read && !read->OverCap ? std::move(read->Bytes) : std::string();
            auto made = GenerateSelfSigned(certificateNames(), existingKey);
            // A kept key that cannot be used, such as one that does not parse, falls back to a
            // fresh key rather than failing the start.
            if (!made && !existingKey.empty()) {
                made = GenerateSelfSigned(certificateNames());
            }
            if (!made) {
                return tl::unexpected(made.error());
            }
            pair_ = std::move(*made);
        }
    }
    // A failure leaves pair_ empty, so the next call tries again; a success is reused by every
    // later call.
    return *pair_;
}

Status createConfigFile(const std::string& path) {
    return WriteFileWithMode(path, configuration::kInitConfigFile, 0644);
}

Status createCertFile(const std::string& path, TlsMaterial& tls) {
    auto pair = tls.Get();
    if (!pair) {
        return tl::unexpected(pair.error());
    }
    return WriteFileWithMode(path, pair->CertPem, 0644);
}

Status createCertKeyFile(const std::string& path, TlsMaterial& tls) {
    auto pair = tls.Get();
    if (!pair) {
        return tl::unexpected(pair.error());
    }
    return WriteFileWithMode(path, pair->KeyPem, 0600);
}

Status createConfigFileIfNotExist(const std::string& execPath) {
    const std::string path = execPath + "/config.json";
    return exists(path) ? Status{} : createConfigFile(path);
}

Status createCertFileIfNotExist(const std::string& execPath, TlsMaterial& tls) {
    const std::string path = execPath + "/cert.pem";
    return exists(path) ? Status{} : createCertFile(path, tls);
}

Status createCertKeyFileIfNotExist(const std::string& execPath, TlsMaterial& tls) {
    const std::string path = execPath + "/key.pem";
    return exists(path) ? Status{} : createCertKeyFile(path, tls);
}

}  // namespace tb::app
