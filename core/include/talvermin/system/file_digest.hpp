#pragma once
// Digests of whole files, read in chunks of at most 1 MiB so that memory stays bounded.

#include <filesystem>
#include <string>
#include <vector>

namespace talvermin {

enum class DigestAlgorithm { sha256, sha512 };

// Throws std::system_error with the operating system's message on a file error.
std::vector<unsigned char> fileDigest(const std::filesystem::path& file, DigestAlgorithm algorithm);

std::string toBase64(const std::vector<unsigned char>& bytes);
std::string toLowerHex(const std::vector<unsigned char>& bytes);

} // namespace talvermin
