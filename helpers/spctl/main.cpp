// spctl --assess --type execute --verbose=2 PATH: accepts a bundle for execution when its seal
// verifies deeply and strictly, it is an application (its Info.plist names a sealed executable
// file in Contents/MacOS), it carries a CMS signature, the signer chains at the current time to
// an anchor in trust-anchors.pem beside this program, and the signer's certificate is made for
// code signing. Exit 0 "PATH: accepted", or 3 "PATH: rejected" with the reason.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "code_resources.hpp"
#include "seal.hpp"
#include "seal_verifier.hpp"
#include "signature.hpp"
#include "talvermin/system/bundle.hpp"

namespace fs = std::filesystem;
using namespace talvermin;

namespace {

int rejected(const fs::path& bundle, const helpers::Problem& problem) {
    std::fprintf(stderr, "%s: rejected\n%s\n", bundle.c_str(), problem.reason.c_str());
    return 3;
}

// What keeps a verified bundle from being an application. `sealDigest` receives the SHA-256 of
// the seal as it was read.
std::optional<helpers::Problem> notAnApplication(const fs::path& bundle, int codeResources, seal::Sha256& sealDigest) {
    const auto info = readInfoDictionary(bundle / "Contents/Info.plist");
    if (!info) return helpers::Problem{"no readable Contents/Info.plist"};
    const auto found = info->find("CFBundleExecutable");
    if (found == info->end() || found->second.empty()) {
        return helpers::Problem{"Info.plist names no executable (CFBundleExecutable)"};
    }
    const auto& name = found->second;
    if (name.find('/') != std::string::npos || name == "." || name == "..") {
        return helpers::Problem{"the executable named in Info.plist is not a file name: " + name};
    }
    const auto key = "Contents/MacOS/" + name;
    const auto sealed = seal::readCodeResources(codeResources, &key, &sealDigest); // that item alone
    if (!sealed) return helpers::Problem{"the seal cannot be read"};
    const auto item = sealed->find(key);
    std::error_code error;
    if (item == sealed->end() || item->second.kind != seal::SealedItem::Kind::file || !item->second.executable ||
        !fs::is_regular_file(fs::symlink_status(bundle / key, error))) {
        return helpers::Problem{"the main executable is not a sealed executable file: " + key};
    }
    return std::nullopt;
}

// Why the bundle is rejected, on one line.
std::optional<helpers::Problem> assess(const fs::path& bundle) {
    if (auto problem = seal::verifySeal(bundle, {.deep = true, .strict = true})) {
        if (!problem->more.empty()) problem->reason += ": " + problem->more.front();
        return helpers::Problem{std::move(problem->reason)};
    }
    const auto sealDir = bundle / seal::sealFolder(bundle);
    // Read twice, from one open file: both readings must have seen the same bytes.
    const auto codeResources = seal::openSealFile(sealDir / "CodeResources");
    if (!codeResources) return helpers::Problem{"the seal cannot be read"};
    seal::Sha256 readDigest{};
    if (auto problem = notAnApplication(bundle, codeResources.get(), readDigest)) {
        return helpers::Problem{"the code is valid but does not seem to be an app: " + problem->reason};
    }
    const auto der = seal::readFileBytes(sealDir / "CodeSignature");
    if (!der) return helpers::Problem{"no usable signature (the seal is ad hoc)"};
    seal::ContentDigest signedDigest{};
    auto problem = seal::checkTrust(*der, codeResources.get(), currentExecutablePath().parent_path() / "trust-anchors.pem",
                                    &signedDigest);
    if (!problem && signedDigest != readDigest) problem = helpers::Problem{"the seal changed while it was read"};
    return problem;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() != 5 || args[0] != "--assess" || args[1] != "--type" || args[2] != "execute" ||
        args[3] != "--verbose=2") {
        std::fprintf(stderr, "usage: spctl --assess --type execute --verbose=2 PATH\n");
        return 2;
    }
    const fs::path bundle = args[4];
    if (auto problem = assess(bundle)) return rejected(bundle, *problem);
    std::fprintf(stderr, "%s: accepted\n", bundle.c_str());
    return 0;
}
