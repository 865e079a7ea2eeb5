/*
 * Makes X.509 certificates with fresh keys in memory and turns them into PEM text or files.
 * makeIdentity fills in the certificate field by field, adds extensions through addExtension and
 * signs last, with the issuer's key or its own. An Identity made this way can be the issuer of the
 * next one, which is how chains are built. The Identity members then export through toPem, and
 * failures noticed by check surface as exceptions.
 */
#include "certificates.hpp"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <stdexcept>

#include "temp_dir.hpp"

namespace talvermin::test {
namespace {

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("OpenSSL: ") + what);
}

// Builds the extension from OpenSSL's configuration text, such as "critical,CA:TRUE". The context
// supplies both certificates because some values are computed: "hash" from the subject's public
// key, "keyid" from the issuer's key identifier.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    check(extension != nullptr, "extension");
    X509_add_ext(cert, extension, -1);
    // X509_add_ext stored a copy, so this one is still ours to free.
    X509_EXTENSION_free(extension);
}

// Takes a plain function pointer, so the lambdas passed in must not capture anything; the object
// travels as void* and each lambda casts it back.
std::string toPem(int (*write)(BIO*, void*), void* object) {
    BIO* bio = BIO_new(BIO_s_mem());
    check(write(bio, object) == 1, "PEM");
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    // The data pointer refers to the BIO's own buffer, so the bytes are copied before the BIO is
    // freed.
    std::string pem(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return pem;
}

} // namespace

Identity makeIdentity(const CertificateSpec& spec, const Identity* issuer) {
    Identity identity;
    identity.key.reset(EVP_EC_gen("P-256"));
    check(identity.key != nullptr, "key");
    identity.certificate.reset(X509_new());
    X509* cert = identity.certificate.get();
    // Versions are encoded from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert, 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the serial within 127 bits, so its DER form fits in 16 bytes
    // without a leading zero.
    serial[0] &= 0x7F;
    BIGNUM* serialNumber = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(serialNumber, X509_get_serialNumber(cert));
    BN_free(serialNumber);
    X509_gmtime_adj(X509_getm_notBefore(cert), spec.validFromSeconds);
    X509_gmtime_adj(X509_getm_notAfter(cert), spec.validUntilSeconds);

    X509_NAME* name = X509_get_subject_name(cert);
    auto addName = [&](const char* field, const std::string& value) {
        X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()),
                                   -1, -1, 0);
    };
    addName("CN", spec.commonName);
    if (spec.organizationalUnit) addName("OU", *spec.organizationalUnit);
    addName("O", "Talvermin Test");
    X509_set_pubkey(cert, identity.key.get());
    // Without an issuer the certificate names itself as issuer, so its subject and public key must
    // already be set here.
    X509* issuerCert = issuer ? issuer->certificate.get() : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(issuerCert));

    addExtension(cert, issuerCert, NID_basic_constraints, spec.isCA ? "critical,CA:TRUE" : "critical,CA:FALSE");
    addExtension(cert, issuerCert, NID_key_usage,
                 spec.isCA ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    addExtension(cert, issuerCert, NID_subject_key_identifier, "hash");
    if (issuer) addExtension(cert, issuerCert, NID_authority_key_identifier, "keyid:always");
    if (spec.codeSigning) addExtension(cert, issuerCert, NID_ext_key_usage, "codeSigning");
    std::string altNames;
    for (const auto& dns : spec.dnsNames) altNames += (altNames.empty() ? "DNS:" : ",DNS:") + dns;
    for (const auto& ip : spec.ipAddresses) altNames += (altNames.empty() ? "IP:" : ",IP:") + ip;
    if (!altNames.empty()) {
        addExtension(cert, issuerCert, NID_subject_alt_name, altNames);
        // Skipped for code signers, which already have an extended key usage extension; a
        // certificate may carry only one of each kind.
        if (!spec.codeSigning) addExtension(cert, issuerCert, NID_ext_key_usage, "serverAuth");
    }
    EVP_PKEY* signingKey = issuer ? issuer->key.get() : identity.key.get();
    // The signature covers all the fields and extensions above, so nothing may change after this.
    check(X509_sign(cert, signingKey, EVP_sha256()) > 0, "sign");
    return identity;
}

std::string Identity::certificatePem() const {
    return toPem([](BIO* bio, void* object) { return PEM_write_bio_X509(bio, static_cast<X509*>(object)); },
                 certificate.get());
}

std::string Identity::keyPem() const {
    return toPem(
        [](BIO* bio, void* object) {
            return PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY*>(object), nullptr, nullptr, 0, nullptr, nullptr);
        },
        key.get());
}

void Identity::writeCertificate(const std::filesystem::path& path) const { writeFile(path, certificatePem()); }
void Identity::writeKey(const std::filesystem::path& path) const { writeFile(path, keyPem()); }

} // namespace talvermin::test
