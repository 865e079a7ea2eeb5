#pragma once
// The bundle seal: Contents/_CodeSignature/CodeResources (code_resources.hpp) lists every
// regular file and symbolic link of a bundle (outside the seal's own folder) with its SHA-256,
// executable flag or link target; Contents/_CodeSignature/CodeSignature, when present, is a
// detached CMS signature over the exact bytes of CodeResources (signature.hpp). This is what
// signing reads from a bundle; seal_verifier.hpp compares a bundle with its seal.

#include <filesystem>
#include <string>
#include <vector>

#include "code_resources.hpp"

namespace talvermin::seal {

struct BundleScan {
    SealMap items;
    std::vector<std::string> specialFiles;       // devices, fifos, sockets
    std::vector<std::string> writableByOthers;   // files and folders that group or others may write
};

// "Contents/_CodeSignature" for an app-style bundle, "_CodeSignature" for a framework-style one.
std::string sealFolder(const std::filesystem::path& bundle);

// Every regular file and link below `bundle`, except under its seal folder; links not followed.
// Special files and those writable by others are listed in key order. Walks on the calling
// thread and hashes on all cores (parallel_digests.hpp).
// Throws std::filesystem::filesystem_error when the bundle cannot be read.
BundleScan scanBundle(const std::filesystem::path& bundle);

} // namespace talvermin::seal
