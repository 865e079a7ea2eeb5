#pragma once
// Digests of whole files, read in chunks of at most 1 MiB so that memory stays bounded.

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct evp_md_ctx_st; // OpenSSL's EVP_MD_CTX

namespace talvermin {

enum class DigestAlgorithm { sha256, sha512 };

// A digest fed piece by piece.
class IncrementalDigest {
public:
    explicit IncrementalDigest(DigestAlgorithm algorithm);

    void update(const void* data, std::size_t size);
    std::vector<unsigned char> finish();

private:
    struct ContextDeleter {
        void operator()(evp_md_ctx_st* context) const;
    };
    std::unique_ptr<evp_md_ctx_st, ContextDeleter> context_;
};

// Throws std::system_error with the operating system's message on a file error.
std::vector<unsigned char> fileDigest(const std::filesystem::path& file, DigestAlgorithm algorithm);
// The same, reading into the caller's buffer: one buffer serves many files.
std::vector<unsigned char> fileDigest(const std::filesystem::path& file, DigestAlgorithm algorithm,
                                      std::span<unsigned char> chunk);
// The rest of an open file, read from where it stands; `file` names it in errors.
std::vector<unsigned char> openFileDigest(int descriptor, const std::filesystem::path& file, DigestAlgorithm algorithm,
                                          std::span<unsigned char> chunk);

std::string toBase64(const std::vector<unsigned char>& bytes);
std::string toLowerHex(std::span<const unsigned char> bytes);

} // namespace talvermin
