#include "name_digest.hpp"

#include <new>
#include <openssl/evp.h>
#include <stdexcept>

namespace talvermin::ditto {

NameDigester::NameDigester() : context_(EVP_MD_CTX_new()), sha256_(EVP_MD_fetch(nullptr, "SHA256", nullptr)) {
    if (context_ == nullptr || sha256_ == nullptr) {
        EVP_MD_free(sha256_);
        EVP_MD_CTX_free(context_);
        throw std::bad_alloc();
    }
}

NameDigester::~NameDigester() {
    EVP_MD_free(sha256_);
    EVP_MD_CTX_free(context_);
}

NameDigest NameDigester::operator()(std::string_view name) {
    NameDigest digest;
    unsigned int length = 0;
    if (EVP_DigestInit_ex2(context_, sha256_, nullptr) != 1 || EVP_DigestUpdate(context_, name.data(), name.size()) != 1 ||
        EVP_DigestFinal_ex(context_, digest.data(), &length) != 1 || length != digest.size()) {
        throw std::runtime_error("cannot compute SHA-256");
    }
    return digest;
}

} // namespace talvermin::ditto
