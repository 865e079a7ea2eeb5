/*
 * Builds manifest errors through named functions, which pair a case with its English message and,
 * where there is one, keep the value that caused it. Callers can then act on the case and the
 * value without reading the message.
 */
#include "talvermin/manifest/manifest_error.hpp"

#include "talvermin/net/url.hpp"

namespace talvermin {

ManifestError::ManifestError(Case errorCase, const std::string& message, std::string value)
    : Failure(message), case_(errorCase), value_(std::move(value)) {}

ManifestError ManifestError::invalidChannel(std::string channel) {
    // Items in braces are evaluated from left to right, so the message has copied `channel` before
    // it is moved away; parentheses would not promise that order.
    return {Case::invalidChannel, "Invalid update channel '" + channel + "'.", std::move(channel)};
}

ManifestError ManifestError::invalidBaseURL(std::string value) {
    // The error keeps the value as given; the message shows it without credentials.
    return {Case::invalidBaseURL, "Updates URL must be a valid HTTPS URL (got '" + withoutCredentials(value) + "').",
            std::move(value)};
}

ManifestError ManifestError::noMatchingArtifact(std::string arch) {
    return {Case::noMatchingArtifact,
            "No macOS (" + arch + ") installer archive was found in the update manifest.", std::move(arch)};
}

ManifestError ManifestError::invalidArtifactURL(std::string artifactPath) {
    // The stored value is the path as given, so it may still hold the credentials that the message
    // leaves out.
    return {Case::invalidArtifactURL,
            "Unsafe or invalid download URL in manifest: '" + withoutCredentials(artifactPath) + "'.",
            std::move(artifactPath)};
}

ManifestError ManifestError::checksumMismatch(std::string expected, std::string actual) {
    // The message does not show the digests; they are set on the error afterwards.
    ManifestError error(Case::checksumMismatch, "Downloaded file failed SHA-512 integrity verification.");
    error.expected_ = std::move(expected);
    error.actual_ = std::move(actual);
    return error;
}

ManifestError ManifestError::webPageInsteadOfManifest() {
    return {Case::webPageInsteadOfManifest, "The update server sent a web page, not an update manifest."};
}

ManifestError ManifestError::missingVersion() {
    return {Case::missingVersion, "Update manifest is missing a version field."};
}

ManifestError ManifestError::missingChecksum() {
    return {Case::missingChecksum, "Update manifest entry is missing a SHA-512 checksum."};
}

} // namespace talvermin
