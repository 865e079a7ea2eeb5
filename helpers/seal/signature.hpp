#pragma once
// Detached CMS signatures over a bundle's CodeResources, and the identity of their signer.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "problem.hpp"

namespace talvermin::seal {

struct SignerDescription {
    std::vector<std::string> authorities; // common names, signer first, then up the included chain
    std::optional<std::string> teamIdentifier; // the signer's subject OU
};

// Verifies the signature's integrity over `content` (not whom it chains to) and describes
// its signer.
helpers::Checked<SignerDescription> checkSignature(const std::string& der, const std::string& content);
// The same over the whole of an open file, read from its start; `contentDigest`, when given,
// receives the SHA-256 of the bytes the signature was checked over.
using ContentDigest = std::array<unsigned char, 32>;
helpers::Checked<SignerDescription> checkSignature(const std::string& der, int contentFile,
                                                   ContentDigest* contentDigest = nullptr);

// Verifies that the signer chains to one of the anchors in `anchorsPem` at the current time,
// and that the signer certificate is made for code signing.
std::optional<helpers::Problem> checkTrust(const std::string& der, const std::string& content,
                                           const std::filesystem::path& anchorsPem);
std::optional<helpers::Problem> checkTrust(const std::string& der, int contentFile, const std::filesystem::path& anchorsPem,
                                           ContentDigest* contentDigest = nullptr);

// DER CMS SignedData, detached, SHA-256, with the signer certificate and `chainPem` included.
std::string signDetached(const std::string& content, const std::filesystem::path& certificatePem,
                         const std::filesystem::path& keyPem, const std::optional<std::filesystem::path>& chainPem);

// The most recent OpenSSL error as text.
std::string opensslError();

} // namespace talvermin::seal
