// Any text is either an https URL with a host, or the invalid-base-URL error quoting it.
#include <cstdint>
#include <cstdlib>

#include "talvermin/manifest/manifest_parser.hpp"
#include "talvermin/text/text.hpp"

// Passes the input to the base-URL check as text and aborts, which the fuzzer reports as a crash,
// when the result breaks a rule below.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string value(reinterpret_cast<const char*>(data), size);
    try {
        const auto url = talvermin::ManifestParser::validateUpdatesBaseURL(value);
        if (url.scheme() != "https" || !url.host()) std::abort();
        if (url.text().starts_with('/') || url.text().ends_with('/')) std::abort();
        // Building the manifest's address from an accepted base must keep its host and port.
        const auto manifest = talvermin::ManifestParser::manifestURL(url, "stable");
        if (manifest.host() != url.host() || manifest.port() != url.port()) std::abort();
    } catch (const talvermin::ManifestError& error) {
        // Exceptions of other types aren't caught, so they crash too.
        if (error != talvermin::ManifestError::invalidBaseURL(value)) std::abort();
    }
    return 0;
}
