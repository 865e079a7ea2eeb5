#include "talvermin/manifest/manifest_parser.hpp"
#include "talvermin/system/file_digest.hpp"
#include "talvermin/text/text.hpp"

namespace talvermin::ManifestParser {

std::string computeSHA512Base64(const std::filesystem::path& fileURL) {
    return toBase64(fileDigest(fileURL, DigestAlgorithm::sha512));
}

void verifySHA512(const std::filesystem::path& fileURL, std::string_view expectedBase64) {
    const std::string_view expected = text::trimWhiteSpace(expectedBase64);
    if (expected.empty()) throw ManifestError::missingChecksum();
    std::string actual = computeSHA512Base64(fileURL);
    if (actual != expected) throw ManifestError::checksumMismatch(std::string(expected), std::move(actual));
}

} // namespace talvermin::ManifestParser
