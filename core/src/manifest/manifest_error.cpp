#include "talvermin/manifest/manifest_error.hpp"

#include "talvermin/net/url.hpp"

namespace talvermin {

ManifestError::ManifestError(Case errorCase, std::string value, std::string second, std::string message)
    : case_(errorCase), value_(std::move(value)), second_(std::move(second)), message_(std::move(message)) {}

ManifestError ManifestError::invalidChannel(std::string channel) {
    std::string message = "Invalid update channel '" + channel + "'.";
    return {Case::invalidChannel, std::move(channel), {}, std::move(message)};
}

ManifestError ManifestError::invalidBaseURL(std::string value) {
    // The error keeps the value as given; the message shows it without credentials.
    std::string message = "Updates URL must be a valid HTTPS URL (got '" + withoutCredentials(value) + "').";
    return {Case::invalidBaseURL, std::move(value), {}, std::move(message)};
}

ManifestError ManifestError::noMatchingArtifact(std::string arch) {
    std::string message = "No macOS (" + arch + ") installer archive was found in the update manifest.";
    return {Case::noMatchingArtifact, std::move(arch), {}, std::move(message)};
}

ManifestError ManifestError::invalidArtifactURL(std::string artifactPath) {
    std::string message = "Unsafe or invalid download URL in manifest: '" + withoutCredentials(artifactPath) + "'.";
    return {Case::invalidArtifactURL, std::move(artifactPath), {}, std::move(message)};
}

ManifestError ManifestError::checksumMismatch(std::string expected, std::string actual) {
    return {Case::checksumMismatch, std::move(expected), std::move(actual),
            "Downloaded file failed SHA-512 integrity verification."};
}

ManifestError ManifestError::webPageInsteadOfManifest() {
    return {Case::webPageInsteadOfManifest, {}, {}, "The update server sent a web page, not an update manifest."};
}

ManifestError ManifestError::missingVersion() {
    return {Case::missingVersion, {}, {}, "Update manifest is missing a version field."};
}

ManifestError ManifestError::missingChecksum() {
    return {Case::missingChecksum, {}, {}, "Update manifest entry is missing a SHA-512 checksum."};
}

} // namespace talvermin
