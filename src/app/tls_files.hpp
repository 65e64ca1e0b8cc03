#pragma once
// The first-run TLS certificate and key. A build may embed a PEM pair chosen by whoever builds it;
// otherwise each installation makes its own, so no private key is shared between copies.

#include <string>
#include <vector>

#include "common/result.hpp"

namespace tb::app {

struct PemPair {
    std::string CertPem;
    std::string KeyPem;  // PKCS#1 ("BEGIN RSA PRIVATE KEY")
};

// A fresh 2048-bit RSA key and a self-signed X.509 v3 server certificate valid for about 16
// years whose subject alternative names hold `dnsNames` and 127.0.0.1. When `existingKeyPem` is
// not empty the certificate is issued for that key instead of a new one.
[[nodiscard]] Result<PemPair> GenerateSelfSigned(const std::vector<std::string>& dnsNames,
                                                 const std::string& existingKeyPem = {});

}  // namespace tb::app
