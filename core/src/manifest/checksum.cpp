#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <openssl/evp.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "talvermin/manifest/manifest_parser.hpp"
#include "talvermin/system/file_descriptor.hpp"
#include "talvermin/system/file_error.hpp"
#include "talvermin/text/text.hpp"

namespace talvermin::ManifestParser {
namespace {

constexpr std::size_t readChunkSize = 1 << 20;

struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

} // namespace

std::string computeSHA512Base64(const std::filesystem::path& fileURL) {
    FileDescriptor file(::open(fileURL.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) throwFileError("open", fileURL);
    ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha512(), nullptr) != 1) throw std::bad_alloc();

    std::vector<unsigned char> chunk(readChunkSize);
    for (;;) {
        const ssize_t count = ::read(file.get(), chunk.data(), chunk.size());
        if (count == 0) break;
        if (count < 0) {
            if (errno == EINTR) continue;
            throwFileError("read", fileURL);
        }
        EVP_DigestUpdate(context.get(), chunk.data(), static_cast<std::size_t>(count));
    }

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    EVP_DigestFinal_ex(context.get(), digest, &digestLength);
    std::string encoded(4 * ((digestLength + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), digest, static_cast<int>(digestLength));
    return encoded;
}

void verifySHA512(const std::filesystem::path& fileURL, std::string_view expectedBase64) {
    const std::string_view expected = text::trimWhiteSpace(expectedBase64);
    if (expected.empty()) throw ManifestError::missingChecksum();
    std::string actual = computeSHA512Base64(fileURL);
    if (actual != expected) throw ManifestError::checksumMismatch(std::string(expected), std::move(actual));
}

} // namespace talvermin::ManifestParser
