/*
 * Hashes a file with SHA-512 and compares the base64 text with the expected one, reporting a
 * difference by exception; a digest that is already computed can enter at the comparison.
 */
#include "talvermin/manifest/manifest_parser.hpp"
#include "talvermin/system/file_digest.hpp"
#include "talvermin/text/text.hpp"

namespace talvermin::ManifestParser {

std::string computeSHA512Base64(const std::filesystem::path& fileURL) {
    return toBase64(fileDigest(fileURL, DigestAlgorithm::sha512));
}

void verifySHA512(const std::filesystem::path& fileURL, std::string_view expectedBase64) {
    // An empty expectation fails before the file is read.
    if (text::trimWhiteSpace(expectedBase64).empty()) throw ManifestError::missingChecksum();
    verifySHA512Digest(computeSHA512Base64(fileURL), expectedBase64);
}

void verifySHA512Digest(std::string_view actualBase64, std::string_view expectedBase64) {
    const std::string_view expected = text::trimWhiteSpace(expectedBase64);
    // Tested here too, because this function can be called without verifySHA512.
    if (expected.empty()) throw ManifestError::missingChecksum();
    // Base64 is case-sensitive, so the match is exact; only the expected side is trimmed.
    if (actualBase64 != expected) {
        throw ManifestError::checksumMismatch(std::string(expected), std::string(actualBase64));
    }
}

} // namespace talvermin::ManifestParser
