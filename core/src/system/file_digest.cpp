/*
 * Hashes files with OpenSSL chunk by chunk, so memory use does not grow with the file, and writes
 * bytes as Base64 or hex. The fileDigest overloads open the file and hand its descriptor to
 * openFileDigest, which feeds an IncrementalDigest until read reports the end. An
 * IncrementalDigest takes its updates first and then one finish, after which its context accepts
 * no more data.
 */
#include "talvermin/system/file_digest.hpp"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <openssl/evp.h>
#include <unistd.h>

#include "talvermin/system/file_descriptor.hpp"
#include "talvermin/system/file_error.hpp"

namespace talvermin {
namespace {

constexpr std::size_t readChunkSize = 1 << 20;

} // namespace

void IncrementalDigest::ContextDeleter::operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }

IncrementalDigest::IncrementalDigest(DigestAlgorithm algorithm) : context_(EVP_MD_CTX_new()) {
    const EVP_MD* md = algorithm == DigestAlgorithm::sha256 ? EVP_sha256() : EVP_sha512();
    if (!context_ || EVP_DigestInit_ex(context_.get(), md, nullptr) != 1) throw std::bad_alloc();
}

void IncrementalDigest::update(const void* data, std::size_t size) { EVP_DigestUpdate(context_.get(), data, size); }

std::vector<unsigned char> IncrementalDigest::finish() {
    // The size comes from the algorithm chosen at construction: 32 bytes for SHA-256, 64 for
    // SHA-512.
    std::vector<unsigned char> digest(static_cast<std::size_t>(EVP_MD_CTX_get_size(context_.get())));
    EVP_DigestFinal_ex(context_.get(), digest.data(), nullptr);
    return digest;
}

std::vector<unsigned char> fileDigest(const std::filesystem::path& file, DigestAlgorithm algorithm) {
    // Never zero-filled: it is read into before it is looked at.
    const auto chunk = std::make_unique_for_overwrite<unsigned char[]>(readChunkSize);
    return fileDigest(file, algorithm, std::span(chunk.get(), readChunkSize));
}

// Works in the caller's buffer, which can serve one file after another. It must not be empty: a
// read of zero bytes returns 0, which would pass for the end of the file.
std::vector<unsigned char> fileDigest(const std::filesystem::path& file, DigestAlgorithm algorithm,
                                      std::span<unsigned char> chunk) {
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) throwFileError("open", file);
    return openFileDigest(fd.get(), file, algorithm, chunk);
}

// Reads from the descriptor's current position and leaves it open for its owner; the path serves
// only the error message.
std::vector<unsigned char> openFileDigest(int descriptor, const std::filesystem::path& file, DigestAlgorithm algorithm,
                                          std::span<unsigned char> chunk) {
    IncrementalDigest digest(algorithm);
    for (;;) {
        const ssize_t count = ::read(descriptor, chunk.data(), chunk.size());
        if (count == 0) break;
        if (count < 0) {
            if (errno == EINTR) continue;
            throwFileError("read", file);
        }
        digest.update(chunk.data(), static_cast<std::size_t>(count));
    }
    return digest.finish();
}

std::string toBase64(const std::vector<unsigned char>& bytes) {
    // Four characters for every three bytes begun: 32 bytes give 4 * (34 / 3) = 44.
    // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
    std::string encoded(4 * ((bytes.size() + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), bytes.data(), static_cast<int>(bytes.size()));
    return encoded;
}

std::string toLowerHex(std::span<const unsigned char> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        // High half first: 0xAF becomes "af".
        hex += digits[byte >> 4];
        hex += digits[byte & 0xF];
    }
    return hex;
}

} // namespace talvermin
