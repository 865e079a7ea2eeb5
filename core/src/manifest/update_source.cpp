/*
 * Builds the address a manifest is fetched from: a base URL is trimmed and checked, then a valid
 * channel and the file name are appended to it, and whatever does not fit throws a ManifestError.
 */
#include "talvermin/manifest/manifest_parser.hpp"
#include "talvermin/text/text.hpp"

namespace talvermin::ManifestParser {

bool isValidChannel(std::string_view channel) {
    if (channel.empty() || channel.size() > 32) return false;
    auto isLowerOrDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!isLowerOrDigit(channel.front())) return false;
    for (char c : channel) {
        // A hyphen may stand anywhere but first: "beta-2" and "beta-" pass, "-beta", "Beta" and
        // "a/b" do not.
        if (!isLowerOrDigit(c) && c != '-') return false;
    }
    return true;
}

Url validateUpdatesBaseURL(std::string_view value) {
    // White space goes first: in "x/ " the trailing blank would hide the slash from the loops
    // below.
    std::string_view candidate = text::trimWhiteSpace(value);
    while (candidate.starts_with('/')) candidate.remove_prefix(1);
    while (candidate.ends_with('/')) candidate.remove_suffix(1);
    auto url = Url::parse(candidate);
    if (!url || text::lowercased(url->scheme()) != "https" || !url->host()) {
        throw ManifestError::invalidBaseURL(std::string(value));
    }
    return *std::move(url);
}

Url manifestURL(const Url& baseURL, std::string_view channel, std::string_view manifestFile) {
    if (!isValidChannel(channel)) throw ManifestError::invalidChannel(std::string(channel));
    auto channelFolder = baseURL.appendingPathComponent(channel, true);
    // If the folder cannot be built, the file name is not tried; either failure reaches the same
    // throw.
    auto url = channelFolder ? channelFolder->appendingPathComponent(manifestFile, false) : std::nullopt;
    if (!url) throw ManifestError::invalidBaseURL(baseURL.text());
    return *std::move(url);
}

} // namespace talvermin::ManifestParser
