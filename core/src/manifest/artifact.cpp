/*
 * Chooses the macOS archive that a manifest offers for one architecture and turns an artifact path
 * into a full download URL. Selection insists on a checksum, so that the download can be checked
 * against it. Resolution screens the path as text first, then holds the URL built from it to https
 * and to the base URL's host and port.
 */
#include "talvermin/manifest/manifest_parser.hpp"
#include "talvermin/text/text.hpp"

namespace talvermin::ManifestParser {
namespace {

// Servers that decode percent-encoded dots before resolving dot segments read "%2e%2e" as "..":
// the climb test looks at the reference with its encoded dots decoded.
std::string withEncodedDotsDecoded(std::string_view reference) {
    std::string decoded;
    decoded.reserve(reference.size());
    for (std::size_t i = 0; i < reference.size(); ++i) {
        // "%2E./x" becomes "../x"; other escapes, and a cut-off "%2" at the end, are copied
        // unchanged.
        if (reference[i] == '%' && i + 2 < reference.size() && reference[i + 1] == '2' &&
            (reference[i + 2] == 'e' || reference[i + 2] == 'E')) {
            decoded += '.';
            i += 2;
        } else {
            decoded += reference[i];
        }
    }
    return decoded;
}

} // namespace

UpdateManifestFile selectMacZip(const UpdateManifest& manifest, std::string_view arch) {
    // Both sides are compared in lower case: "ARM64" gives "-mac-arm64.zip", which
    // "App-Mac-arm64.ZIP" matches.
    const std::string suffix = "-mac-" + text::lowercased(arch) + ".zip";
    for (const auto& file : manifest.files) {
        if (!text::lowercased(file.url).ends_with(suffix)) continue;
        // The first match decides, even when a later entry would carry a checksum.
        if (file.sha512.empty()) throw ManifestError::missingChecksum();
        return file;
    }
    // The fallback when no listed file matches. Without a checksum it counts as no match, not as a
    // missing checksum.
    if (manifest.path && text::lowercased(*manifest.path).ends_with(suffix) && manifest.sha512 &&
        !manifest.sha512->empty()) {
        return UpdateManifestFile{*manifest.path, *manifest.sha512, std::nullopt};
    }
    throw ManifestError::noMatchingArtifact(std::string(arch));
}

Url resolveArtifactURL(const Url& baseURL, std::string_view channel, std::string_view artifactPath) {
    if (!isValidChannel(channel)) throw ManifestError::invalidChannel(std::string(channel));
    auto reject = [&] { return ManifestError::invalidArtifactURL(std::string(artifactPath)); };

    const std::string_view reference = text::trimWhiteSpace(artifactPath);
    // Two dots are refused anywhere, even in "a..b.zip". A leading slash would resolve from the
    // server's root, outside the channel folder.
    if (reference.empty() || withEncodedDotsDecoded(reference).find("..") != std::string::npos ||
        reference.find('\\') != std::string_view::npos || reference.starts_with('/')) {
        throw reject();
    }

    std::optional<Url> candidate;
    if (reference.find("://") != std::string_view::npos) {
        candidate = Url::parse(reference);
    } else if (auto channelFolder = baseURL.appendingPathComponent(channel, true)) {
        candidate = channelFolder->resolving(reference);
    }
    if (!candidate) throw reject();

    const auto lowerHost = [](const std::optional<std::string>& host) {
        return host ? std::optional(text::lowercased(*host)) : std::nullopt;
    };
    // A full URL can name any server, so this test runs on the finished URL, whichever branch
    // built it.
    if (text::lowercased(candidate->scheme()) != "https" ||
        lowerHost(candidate->host()) != lowerHost(baseURL.host()) || candidate->port() != baseURL.port()) {
        throw reject();
    }
    return *std::move(candidate);
}

} // namespace talvermin::ManifestParser
