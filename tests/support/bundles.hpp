#pragma once
// Application bundles for tests, sealed and signed with the project's own codesign helper,
// and a way to run the helper programs from the build tree.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "certificates.hpp"
#include "talvermin/system/process.hpp"

namespace talvermin::test {

// The folder that holds the helper programs of this build.
std::filesystem::path helpersFolder();

// Runs one of the helper programs by name.
CollectedProcess runHelper(const std::string& name, const std::vector<std::string>& arguments);

// The bundle identifier the tests give the application: one of this test process's own, so that
// a Talvermin IDE running elsewhere on the machine is never taken for one a test started, nor
// closed by a test's install. The installer is told it through SystemContext, or through
// TALVERMIN_APPLICATION_IDENTIFIER when it runs as a program.
std::string testBundleIdentifier();

struct BundleSpec {
    std::string identifier = testBundleIdentifier();
    std::string executableName = "talvermin-ide";
    std::string executableContent = "#!/bin/sh\necho started\n";
};

// Writes Name.app with Contents/Info.plist, Contents/MacOS/<executable> (0755) and a resource.
std::filesystem::path makeBundle(const std::filesystem::path& folder, const std::string& name,
                                 const BundleSpec& spec = {});

// A code-signing identity written to files, with the chain that goes with it.
struct SigningFiles {
    std::filesystem::path certificate, key;
    std::optional<std::filesystem::path> chain;
};

SigningFiles writeSigningFiles(const std::filesystem::path& folder, const std::string& name, const Identity& signer,
                               const Identity* intermediate = nullptr);

// Seals the bundle with codesign: ad hoc without `signer`. Throws when codesign fails.
void sealBundle(const std::filesystem::path& bundle, const std::optional<SigningFiles>& signer);

} // namespace talvermin::test
