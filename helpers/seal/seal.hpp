#pragma once
// The bundle seal: Contents/_CodeSignature/CodeResources lists every regular file and symbolic
// link of a bundle (outside the seal's own folder) with its SHA-256, executable flag or link
// target; Contents/_CodeSignature/CodeSignature, when present, is a detached CMS signature over
// the exact bytes of CodeResources.

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace talvermin::seal {

using Sha256 = std::array<unsigned char, 32>;

struct SealedItem {
    enum class Kind { file, symlink } kind = Kind::file;
    Sha256 sha256{};         // files only (lower-case hex in the seal)
    bool executable = false; // files only
    std::string linkTarget; // links only

    bool operator==(const SealedItem&) const = default;
};

// Keys are paths relative to the bundle with "/" separators.
using SealMap = std::map<std::string, SealedItem>;

struct BundleScan {
    SealMap items;
    std::vector<std::string> specialFiles;       // devices, fifos, sockets
    std::vector<std::string> writableByOthers;   // files and folders that group or others may write
};

// "Contents/_CodeSignature" for an app-style bundle, "_CodeSignature" for a framework-style one.
std::string sealFolder(const std::filesystem::path& bundle);

// Every regular file and link below `bundle`, except under its seal folder; links not followed.
// Throws std::filesystem::filesystem_error when the bundle cannot be read.
BundleScan scanBundle(const std::filesystem::path& bundle);

std::string serializeCodeResources(const SealMap& items);
// nullopt when the bytes are not a well-formed seal. With `onlyKey`, every item is still read
// and checked, but only that one is kept.
std::optional<SealMap> parseCodeResources(const std::string& bytes, const std::string* onlyKey = nullptr);

// Folders that carry their own seal (nested code): relative paths, outermost first.
std::vector<std::string> nestedCode(const std::filesystem::path& bundle);

struct VerifyOptions {
    bool deep = false;
    bool strict = false;
};

// What is wrong with the seal, as "reason" lines; empty when the bundle verifies.
// The CMS signature, when present, is checked for integrity only (not trust). Strict also
// refuses unsealed items, special files, links that leave the bundle, anything group or others
// may write, and anything in the seal folder but the seal and its signature as regular files.
std::vector<std::string> verifySeal(const std::filesystem::path& bundle, VerifyOptions options);

std::optional<std::string> readFileBytes(const std::filesystem::path& path);

} // namespace talvermin::seal
