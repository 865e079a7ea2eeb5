/*
 * Checks and makes detached CMS signatures with OpenSSL. Checking parses the DER, streams the
 * content once through a ContentReader into CMS_verify, and takes out the single signer; from
 * there it either describes the signer and its chain or tests that chain against trust anchors. A
 * reader is used up by one verification, so each public overload builds its own, and a digest is
 * taken from it only after the check has read the content. Failures in checking come back as
 * problems, while signing throws. Both word OpenSSL's failures through opensslError, which also
 * empties the error queue.
 */
#include "signature.hpp"

#include <algorithm>
#include <memory>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

namespace talvermin::seal {
namespace {

template <auto Free>
struct Deleter {
    template <typename T>
    void operator()(T* object) const { Free(object); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>>;
using StoreContextPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX_free>>;

// Frees the certificates as well as the stack, so it fits only stacks that own a reference to each
// element, such as those from CMS_get1_certs.
struct CertStackDeleter {
    void operator()(STACK_OF(X509)* stack) const { sk_X509_pop_free(stack, X509_free); }
};
using CertStackPtr = std::unique_ptr<STACK_OF(X509), CertStackDeleter>;

// The BIO reads the string's own memory without copying it, so `bytes` must outlive the BIO.
BioPtr memoryBio(const std::string& bytes) {
    return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

CmsPtr parseCms(const std::string& der) {
    auto bio = memoryBio(der);
    return CmsPtr(bio ? d2i_CMS_bio(bio.get(), nullptr) : nullptr);
}

// The first subject entry of that kind as UTF-8, or nothing when it is absent or cannot be
// converted. OpenSSL allocates the converted text, which is copied by length and then freed here.
std::optional<std::string> nameEntry(X509* certificate, int nid) {
    X509_NAME* name = X509_get_subject_name(certificate);
    const int index = X509_NAME_get_index_by_NID(name, nid, -1);
    if (index < 0) return std::nullopt;
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
    if (length < 0) return std::nullopt;
    std::string text(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    return text;
}

// The signed content as CMS_verify reads it, through a null filter (given a memory BIO,
// CMS_verify makes its own read-only copy of it and, in OpenSSL 3.0, leaks that copy when the
// signature names a digest it cannot set up) and a SHA-256 of every byte it read.
class ContentReader {
public:
    // Builds null filter -> SHA-256 -> source, so that bytes pulled from the top pass through the
    // hash. Each release hands a BIO to the one above it, and freeing the top frees them all. When
    // any piece is missing the chain stays empty and bio() returns null.
    explicit ContentReader(BioPtr source) {
        BioPtr digest(source ? BIO_new(BIO_f_md()) : nullptr);
        BioPtr top(digest ? BIO_new(BIO_f_null()) : nullptr);
        if (!top || BIO_set_md(digest.get(), EVP_sha256()) != 1) return;
        digest_ = digest.get();
        BIO_push(digest.get(), source.release());
        BIO_push(top.get(), digest.release());
        chain_ = std::move(top);
    }
    static ContentReader ofBytes(const std::string& bytes) { return ContentReader(memoryBio(bytes)); }
    // The whole of an open file from its start; the descriptor stays the caller's.
    static ContentReader ofFile(int file) {
        return ContentReader(::lseek(file, 0, SEEK_SET) == 0 ? BioPtr(BIO_new_fd(file, BIO_NOCLOSE)) : nullptr);
    }

    BIO* bio() const { return chain_.get(); }
    // Reading the result finalises the hash, so call it after the content has been read. The value
    // stays all zeros when there is no chain or the hash does not yield 32 bytes.
    ContentDigest digest() const {
        ContentDigest value{};
        unsigned char bytes[EVP_MAX_MD_SIZE];
        if (digest_ != nullptr && BIO_gets(digest_, reinterpret_cast<char*>(bytes), sizeof bytes) == 32) {
            std::copy_n(bytes, value.size(), value.begin());
        }
        return value;
    }

private:
    BioPtr chain_;
    BIO* digest_ = nullptr; // in the chain
};

// Verifies the signature bytes over the content and returns the signer certificate (owned).
helpers::Checked<X509Ptr> verifiedSigner(CMS_ContentInfo* cms, const ContentReader& content) {
    if (!content.bio()) return helpers::Problem{"the signed content cannot be read"};
    // Old errors are dropped first, so that the text reported below belongs to this verification.
    ERR_clear_error();
    if (CMS_verify(cms, nullptr, nullptr, content.bio(), nullptr,
                   CMS_BINARY | CMS_DETACHED | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
        return helpers::Problem{opensslError()};
    }
    STACK_OF(X509)* signers = CMS_get0_signers(cms);
    X509* signer = signers && sk_X509_num(signers) == 1 ? sk_X509_value(signers, 0) : nullptr;
    // This stack only borrows its certificates from the CMS, so the stack alone is freed. The
    // extra reference taken below lets the signer outlive the CMS structure.
    sk_X509_free(signers);
    if (signer == nullptr) return helpers::Problem{"exactly one signer is expected"};
    X509_up_ref(signer);
    return X509Ptr(signer);
}

helpers::Checked<SignerDescription> checkSignature(const std::string& der, const ContentReader& content) {
    auto cms = parseCms(der);
    if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) {
        return helpers::Problem{"not a CMS signature"};
    }
    auto verified = verifiedSigner(cms.get(), content);
    if (!verified) return verified.problem();
    const auto& signer = *verified;

    SignerDescription description;
    description.teamIdentifier = nameEntry(signer.get(), NID_organizationalUnitName);
    CertStackPtr certificates(CMS_get1_certs(cms.get()));
    X509* current = signer.get();
    // Climbs from the signer through the included certificates: with a leaf, an intermediate and a
    // self-signed root it lists three names and stops at the root. It also ends when no issuer is
    // included, and the limit of 16 ends it if certificates name each other in a circle.
    for (int depth = 0; current != nullptr && depth < 16; ++depth) {
        description.authorities.push_back(nameEntry(current, NID_commonName).value_or("(no common name)"));
        if (X509_check_issued(current, current) == X509_V_OK) break; // self-signed: the top
        X509* issuer = nullptr;
        // If several certificates match, the last one wins. The pointers stay valid because
        // `certificates` holds them until the walk is over.
        for (int i = 0; certificates && i < sk_X509_num(certificates.get()); ++i) {
            X509* candidate = sk_X509_value(certificates.get(), i);
            if (candidate != current && X509_check_issued(candidate, current) == X509_V_OK) issuer = candidate;
        }
        current = issuer;
    }
    return description;
}

// The signature is checked before the chain, so the certificate judged here is one whose key did
// sign this content.
std::optional<helpers::Problem> checkTrust(const std::string& der, const ContentReader& content,
                                           const std::filesystem::path& anchorsPem) {
    auto cms = parseCms(der);
    if (!cms) return helpers::Problem{"not a CMS signature"};
    auto verified = verifiedSigner(cms.get(), content);
    if (!verified) return helpers::Problem{"invalid signature: " + verified.problem().reason};
    const auto& signer = *verified;

    StorePtr store(X509_STORE_new());
    ERR_clear_error();
    if (!store || X509_STORE_load_file(store.get(), anchorsPem.c_str()) != 1) {
        return helpers::Problem{"no trust anchors could be loaded from " + anchorsPem.string()};
    }
    // The certificates sent with the signature can only serve as links in the chain; anchors come
    // from the store alone.
    CertStackPtr untrusted(CMS_get1_certs(cms.get()));
    // Declared after the store, signer and stack it points to, so it is destroyed before them.
    StoreContextPtr context(X509_STORE_CTX_new());
    if (!context || X509_STORE_CTX_init(context.get(), store.get(), signer.get(), untrusted.get()) != 1) {
        return helpers::Problem{"the certificate chain cannot be checked"};
    }
    if (X509_verify_cert(context.get()) != 1) {
        return helpers::Problem{std::string("the signer's certificate is not trusted: ") +
                                X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get()))};
    }
    // The flag must be tested too: without an extended key usage extension OpenSSL reports every
    // usage bit as set, and the second test alone would accept such a certificate.
    if ((X509_get_extension_flags(signer.get()) & EXFLAG_XKUSAGE) == 0 ||
        (X509_get_extended_key_usage(signer.get()) & XKU_CODE_SIGN) == 0) {
        return helpers::Problem{"the signer's certificate is not made for code signing"};
    }
    return std::nullopt;
}

} // namespace

std::string opensslError() {
    const unsigned long code = ERR_peek_last_error();
    if (code == 0) return "unknown error";
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    ERR_clear_error();
    return buffer;
}

helpers::Checked<SignerDescription> checkSignature(const std::string& der, const std::string& content) {
    return checkSignature(der, ContentReader::ofBytes(content));
}

helpers::Checked<SignerDescription> checkSignature(const std::string& der, int contentFile, ContentDigest* contentDigest) {
    const auto content = ContentReader::ofFile(contentFile);
    auto signer = checkSignature(der, content);
    // Written only on success; on failure the caller's digest is left as it was.
    if (signer && contentDigest) *contentDigest = content.digest();
    return signer;
}

std::optional<helpers::Problem> checkTrust(const std::string& der, const std::string& content,
                                           const std::filesystem::path& anchorsPem) {
    return checkTrust(der, ContentReader::ofBytes(content), anchorsPem);
}

std::optional<helpers::Problem> checkTrust(const std::string& der, int contentFile, const std::filesystem::path& anchorsPem,
                                           ContentDigest* contentDigest) {
    const auto content = ContentReader::ofFile(contentFile);
    auto problem = checkTrust(der, content, anchorsPem);
    // Written even when there is a problem, and then it covers just the bytes read up to that
    // point.
    if (contentDigest) *contentDigest = content.digest();
    return problem;
}

std::string signDetached(const std::string& content, const std::filesystem::path& certificatePem,
                         const std::filesystem::path& keyPem, const std::optional<std::filesystem::path>& chainPem) {
    // Never returns, so the code after each call may rely on the object just checked.
    auto fail = [](const std::string& what) -> std::string { throw std::runtime_error(what + ": " + opensslError()); };
    BioPtr certBio(BIO_new_file(certificatePem.c_str(), "r"));
    X509Ptr certificate(certBio ? PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!certificate) fail("cannot read the certificate " + certificatePem.string());
    BioPtr keyBio(BIO_new_file(keyPem.c_str(), "r"));
    PkeyPtr key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key) fail("cannot read the key " + keyPem.string());
    CertStackPtr chain(sk_X509_new_null());
    if (chainPem) {
        BioPtr chainBio(BIO_new_file(chainPem->c_str(), "r"));
        if (!chainBio) fail("cannot read the chain " + chainPem->string());
        while (X509* extra = PEM_read_bio_X509(chainBio.get(), nullptr, nullptr, nullptr)) sk_X509_push(chain.get(), extra);
        // Reaching the end of the PEM file leaves an error queued, which would otherwise show up
        // in a later failure's message.
        ERR_clear_error();
    }

    auto contentBio = memoryBio(content);
    const unsigned flags = CMS_BINARY | CMS_DETACHED | CMS_PARTIAL;
    // Starts with the chain certificates and no signer. The signer is added separately so that
    // SHA-256 is named explicitly, and CMS_PARTIAL keeps the structure open until CMS_final reads
    // the content and signs.
    CmsPtr cms(CMS_sign(nullptr, nullptr, chain.get(), nullptr, flags));
    if (!cms) fail("cannot start the signature");
    if (!CMS_add1_signer(cms.get(), certificate.get(), key.get(), EVP_sha256(), flags)) fail("cannot add the signer");
    if (CMS_final(cms.get(), contentBio.get(), nullptr, flags) != 1) fail("cannot sign");
    BioPtr out(BIO_new(BIO_s_mem()));
    if (i2d_CMS_bio(out.get(), cms.get()) != 1) fail("cannot encode the signature");
    char* data = nullptr;
    // `data` points into the BIO's buffer, so the bytes are copied out before `out` is destroyed,
    // by length because DER may contain zero bytes.
    const long length = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

} // namespace talvermin::seal
