// Whatever a manifest names, an accepted download URL is https on the update server's host
// and port; everything else is the invalid-artifact-URL error quoting the path.
#include <cstdint>
#include <cstdlib>

#include "talvermin/manifest/manifest_parser.hpp"
#include "talvermin/text/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto base = talvermin::ManifestParser::validateUpdatesBaseURL("https://updates.example.com:8443/u");
    const std::string path(reinterpret_cast<const char*>(data), size);
    try {
        const auto url = talvermin::ManifestParser::resolveArtifactURL(base, "beta", path);
        if (url.scheme() != "https") std::abort();
        if (talvermin::text::lowercased(url.host().value_or("")) != "updates.example.com") std::abort();
        if (url.port() != std::optional<std::string>("8443")) std::abort();
        // Nor does it hold "..", its dots written plainly or percent-encoded.
        std::string decoded;
        for (std::size_t i = 0; i < path.size(); ++i) {
            const bool encodedDot = path.compare(i, 3, "%2e") == 0 || path.compare(i, 3, "%2E") == 0;
            decoded += encodedDot ? '.' : path[i];
            if (encodedDot) i += 2;
        }
        if (decoded.find("..") != std::string::npos) std::abort();
    } catch (const talvermin::ManifestError& error) {
        if (error != talvermin::ManifestError::invalidArtifactURL(path)) std::abort();
    }
    return 0;
}
