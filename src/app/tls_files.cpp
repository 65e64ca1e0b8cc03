/*
 * Makes a self-signed X.509 v3 server certificate with OpenSSL and returns it with its private key
 * as PEM text. The key is either a new 2048-bit RSA key or one read from the given PEM. The
 * certificate then gets a random serial, a validity window, its names, server-only extensions and
 * a SHA-256 signature, in that order. Each OpenSSL object is held in a unique_ptr with its
 * matching free function, so every early return releases what was built. Each failure becomes an
 * Error carrying OpenSSL's own message.
 */
#include "app/tls_files.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string_view>

namespace tb::app {

namespace {

// Puts the free function into the deleter's type, so each pointer alias stores no function pointer
// and still calls the matching OpenSSL free.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

// Sixteen years of 365 days: 16 × 31,536,000 = 504,576,000 seconds, well inside a long.
constexpr long kValiditySeconds = 16L * 365 * 24 * 60 * 60;

// Appends the oldest error in this thread's OpenSSL queue to `what`, then empties the queue so a
// later failure does not report this one's leftovers.
tl::unexpected<Error> opensslFailure(std::string_view what) {
    const unsigned long code = ERR_get_error();
    std::string text(what);
    if (code != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        text += ": ";
        text += buf;
    }
    ERR_clear_error();
    return Fail(std::move(text));
}

// The memory BIO's bytes are not zero-terminated, so the length it reports bounds the copy.
std::string bioText(BIO* bio) {
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(len));
}

bool addExtension(X509* cert, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Issuer and subject are both the certificate itself; the "hash" subject key identifier is
    // computed from its public key, which must therefore be set before the extensions are added.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

Result<PKeyPtr> loadOrMakeKey(const std::string& existingKeyPem) {
    if (existingKeyPem.empty()) {
        PKeyPtr key(EVP_RSA_gen(2048));
        if (!key) {
            return opensslFailure("generating an RSA key");
        }
        return key;
    }
    BioPtr in(BIO_new_mem_buf(existingKeyPem.data(), static_cast<int>(existingKeyPem.size())));
    PKeyPtr key(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key) {
        return opensslFailure("reading the existing key.pem");
    }
    return key;
}

}  // namespace

Result<PemPair> GenerateSelfSigned(const std::vector<std::string>& dnsNames,
                                   const std::string& existingKeyPem) {
    auto key = loadOrMakeKey(existingKeyPem);
    if (!key) {
        return tl::unexpected(key.error());
    }
    X509Ptr cert(X509_new());
    if (!cert || X509_set_version(cert.get(), 2) != 1) {  // 2 means X.509 v3
        return opensslFailure("creating a certificate");
    }

    BnPtr serial(BN_new());
    // A random value below 2^127, so the serial is positive and encodes in at most 16 octets.
    if (!serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
        BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
        return opensslFailure("choosing a serial number");
    }
    // An hour of slack keeps clocks that run a little behind from rejecting a new certificate.
    if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValiditySeconds) == nullptr) {
        return opensslFailure("setting the validity");
    }
    if (X509_set_pubkey(cert.get(), key->get()) != 1) {
        return opensslFailure("setting the public key");
    }

    // With no names the common name is "localhost"; the same subject is then set as the issuer, as
    // a self-signed certificate needs.
    const std::string commonName = dnsNames.empty() ? std::string("localhost") : dnsNames.front();
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Tallowbird Print Server"),
                               -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                               0);
    if (X509_set_issuer_name(cert.get(), name) != 1) {
        return opensslFailure("setting the issuer");
    }

    std::string san;
    for (const auto& dns : dnsNames) {
        san += "DNS:" + dns + ",";
    }
    san += "IP:127.0.0.1,IP:::1";
    if (!addExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
        !addExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
        !addExtension(cert.get(), NID_ext_key_usage, "serverAuth") ||
        !addExtension(cert.get(), NID_subject_key_identifier, "hash") ||
        !addExtension(cert.get(), NID_subject_alt_name, san)) {
        return opensslFailure("adding certificate extensions");
    }
    // Signing comes last because the signature covers the names and extensions added above;
    // X509_sign returns the signature's size, and zero on failure.
    if (X509_sign(cert.get(), key->get(), EVP_sha256()) == 0) {
        return opensslFailure("signing the certificate");
    }

    BioPtr certOut(BIO_new(BIO_s_mem()));
    BioPtr keyOut(BIO_new(BIO_s_mem()));
    // The key is written unencrypted, in the traditional format for its key type.
    if (!certOut || !keyOut || PEM_write_bio_X509(certOut.get(), cert.get()) != 1 ||
        PEM_write_bio_PrivateKey_traditional(keyOut.get(), key->get(), nullptr, nullptr, 0, nullptr,
                                             nullptr) != 1) {
        return opensslFailure("writing PEM");
    }
    return PemPair{bioText(certOut.get()), bioText(keyOut.get())};
}

}  // namespace tb::app
