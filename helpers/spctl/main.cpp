// spctl --assess --type execute --verbose=2 PATH: accepts a bundle for execution when its seal
// verifies deeply and strictly, it carries a CMS signature, the signer chains at the current
// time to an anchor in trust-anchors.pem beside this program, and the signer's certificate is
// made for code signing. Exit 0 "PATH: accepted", or 3 "PATH: rejected" with the reason.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "seal.hpp"
#include "signature.hpp"
#include "talvermin/system/bundle.hpp"

namespace fs = std::filesystem;
using namespace talvermin;

namespace {

int rejected(const fs::path& bundle, const std::string& reason) {
    std::fprintf(stderr, "%s: rejected\n%s\n", bundle.c_str(), reason.c_str());
    return 3;
}

std::string assess(const fs::path& bundle) {
    const auto problems = seal::verifySeal(bundle, {.deep = true, .strict = true});
    if (!problems.empty()) return problems.front() + (problems.size() > 1 ? ": " + problems[1] : "");
    const auto sealDir = bundle / seal::sealFolder(bundle);
    const auto codeResources = seal::readFileBytes(sealDir / "CodeResources");
    const auto der = seal::readFileBytes(sealDir / "CodeSignature");
    if (!codeResources || !der) return "no usable signature (the seal is ad hoc)";
    return seal::checkTrust(*der, *codeResources, currentExecutablePath().parent_path() / "trust-anchors.pem");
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
    if (auto reason = assess(bundle); !reason.empty()) return rejected(bundle, reason);
    std::fprintf(stderr, "%s: accepted\n", bundle.c_str());
    return 0;
}
