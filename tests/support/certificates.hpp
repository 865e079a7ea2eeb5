#pragma once
// Test certificates made with OpenSSL: roots, intermediates, TLS servers and code signers.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace talvermin::test {

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Deleter {
    void operator()(X509* cert) const { X509_free(cert); }
};

struct CertificateSpec {
    std::string commonName;
    std::optional<std::string> organizationalUnit;
    bool isCA = false;
    bool codeSigning = false;             // extended key usage codeSigning
    std::vector<std::string> dnsNames;    // subjectAltName
    std::vector<std::string> ipAddresses; // subjectAltName
    long validFromSeconds = -3600;        // relative to now
    long validUntilSeconds = 30L * 86400;
};

struct Identity {
    std::unique_ptr<EVP_PKEY, PkeyDeleter> key;
    std::unique_ptr<X509, X509Deleter> certificate;

    std::string certificatePem() const;
    std::string keyPem() const;
    void writeCertificate(const std::filesystem::path& path) const;
    void writeKey(const std::filesystem::path& path) const;
};

// Signed by `issuer`, or self-signed without one. Keys are P-256.
Identity makeIdentity(const CertificateSpec& spec, const Identity* issuer = nullptr);

// A loopback TLS server certificate for "localhost" and 127.0.0.1.
inline CertificateSpec loopbackServer() {
    CertificateSpec spec;
    spec.commonName = "localhost";
    spec.dnsNames = {"localhost"};
    spec.ipAddresses = {"127.0.0.1"};
    return spec;
}

inline CertificateSpec certificateAuthority(std::string name) {
    CertificateSpec spec;
    spec.commonName = std::move(name);
    spec.isCA = true;
    return spec;
}

} // namespace talvermin::test
