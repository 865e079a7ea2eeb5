// Any text either parses or fails with the missing-version error.
#include <cstdint>
#include <cstdlib>

#include "talvermin/manifest/manifest_parser.hpp"

// Parses the input as a manifest, checks what was accepted, then tries to select a zip for both
// architectures.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const auto manifest = talvermin::ManifestParser::parse(text);
        if (manifest.version.empty()) std::abort();
        for (const auto& file : manifest.files) {
            if (file.url.empty()) std::abort();
        }
        for (const char* arch : {"arm64", "x64"}) {
            // A manifest may parse yet offer no suitable zip. Catching that here keeps it from the
            // outer handler, which aborts on errors other than a missing version.
            try {
                talvermin::ManifestParser::selectMacZip(manifest, arch);
            } catch (const talvermin::ManifestError&) {
            }
        }
    } catch (const talvermin::ManifestError& error) {
        if (error.errorCase() != talvermin::ManifestError::Case::missingVersion) std::abort();
    }
    return 0;
}
