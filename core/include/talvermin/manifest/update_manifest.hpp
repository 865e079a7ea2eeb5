#pragma once
// The parsed update manifest: plain value records.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace talvermin {

struct UpdateManifestFile {
    std::string url;                 // as the manifest wrote it; never empty
    std::string sha512;              // base64; empty when the entry gave none
    std::optional<std::int64_t> size;

    bool operator==(const UpdateManifestFile&) const = default;
};

struct UpdateManifest {
    std::string version;             // never empty
    std::vector<UpdateManifestFile> files;
    std::optional<std::string> path;
    std::optional<std::string> sha512;
    std::optional<std::string> releaseDate;

    bool operator==(const UpdateManifest&) const = default;
};

} // namespace talvermin
