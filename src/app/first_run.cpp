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
#include "common/text.hpp"
#include "configuration/config.hpp"

namespace tb::app {

namespace {

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::string errnoText(std::string_view op, const std::string& path, int err) {
    return std::string(op) + " " + path + ": " + ErrnoText(err);
}

std::string readSmallFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<std::string> certificateNames() {
    std::vector<std::string> names{"localhost"};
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
            std::string existingKey = exists(keyPath) ? readSmallFile(keyPath) : std::string();
            auto made = GenerateSelfSigned(certificateNames(), existingKey);
            if (!made && !existingKey.empty()) {
                made = GenerateSelfSigned(certificateNames());
            }
            if (!made) {
                return tl::unexpected(made.error());
            }
            pair_ = std::move(*made);
        }
    }
    return *pair_;
}

Status writeFileWithMode(const std::string& path, std::string_view content, mode_t mode) {
    // Created owner-only first: the key must never be readable by others, not even briefly.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return Fail(errnoText("open", path, errno));
    }
    const char* data = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int err = errno;
            ::close(fd);
            return Fail(errnoText("write", path, err));
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fchmod(fd, mode) != 0) {
        const int err = errno;
        ::close(fd);
        return Fail(errnoText("chmod", path, err));
    }
    if (::close(fd) != 0) {
        return Fail(errnoText("close", path, errno));
    }
    return {};
}

Status createConfigFile(const std::string& path) {
    return writeFileWithMode(path, configuration::kInitConfigFile, 0644);
}

Status createCertFile(const std::string& path, TlsMaterial& tls) {
    auto pair = tls.Get();
    if (!pair) {
        return tl::unexpected(pair.error());
    }
    return writeFileWithMode(path, pair->CertPem, 0644);
}

Status createCertKeyFile(const std::string& path, TlsMaterial& tls) {
    auto pair = tls.Get();
    if (!pair) {
        return tl::unexpected(pair.error());
    }
    return writeFileWithMode(path, pair->KeyPem, 0600);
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
