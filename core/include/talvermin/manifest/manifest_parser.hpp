#pragma once
// Stateless operations on update channels, update server URLs, manifests and checksums.

#include <filesystem>
#include <string>
#include <string_view>

#include "talvermin/manifest/manifest_error.hpp"
#include "talvermin/manifest/update_manifest.hpp"
#include "talvermin/net/url.hpp"

namespace talvermin::ManifestParser {

inline constexpr std::string_view defaultManifestFile = "latest-mac.yml";

// 1 to 32 characters of a-z, 0-9 and "-", the first a letter or digit.
bool isValidChannel(std::string_view channel);

// Trims, strips "/" at both ends and requires an https URL with a host.
// Throws ManifestError::invalidBaseURL carrying `value` untouched.
Url validateUpdatesBaseURL(std::string_view value);

// {base path}/{channel}/{manifestFile}. Throws ManifestError::invalidChannel.
Url manifestURL(const Url& baseURL, std::string_view channel,
                std::string_view manifestFile = defaultManifestFile);

// Reads the manifest's YAML subset; one leading UTF-8 byte-order mark is ignored.
// Throws ManifestError::missingVersion.
UpdateManifest parse(std::string_view text);

// The macOS zip for `arch`. Throws missingChecksum or noMatchingArtifact.
UpdateManifestFile selectMacZip(const UpdateManifest& manifest, std::string_view arch);

// The download URL for a manifest entry: https on the update server's own host and port only.
// Throws invalidChannel or invalidArtifactURL.
Url resolveArtifactURL(const Url& baseURL, std::string_view channel, std::string_view artifactPath);

// Standard base64 of the file's SHA-512, read in chunks of at most 1 MiB.
// Throws std::system_error with the operating system's message on a file error.
std::string computeSHA512Base64(const std::filesystem::path& fileURL);

// Throws missingChecksum, checksumMismatch, or the file error of computeSHA512Base64.
void verifySHA512(const std::filesystem::path& fileURL, std::string_view expectedBase64);

// The same test for a digest computed elsewhere (while the file was downloaded, say).
void verifySHA512Digest(std::string_view actualBase64, std::string_view expectedBase64);

} // namespace talvermin::ManifestParser
