// codesign: verifies, describes and makes bundle seals.
//   codesign --verify [--deep] [--strict] PATH
//   codesign -dvv PATH
//   codesign --sign IDENTITY [--key KEY.pem] [--chain CHAIN.pem] PATH
//       IDENTITY "-" makes an ad hoc seal; otherwise it is the signer's certificate (PEM).
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "seal.hpp"
#include "signature.hpp"
#include "talvermin/system/bundle.hpp"

namespace fs = std::filesystem;
using namespace talvermin;

namespace {

int usage() {
    std::fprintf(stderr, "usage: codesign --verify [--deep] [--strict] PATH\n"
                         "       codesign -dvv PATH\n"
                         "       codesign --sign IDENTITY [--key KEY.pem] [--chain CHAIN.pem] PATH\n");
    return 2;
}

int verify(const fs::path& bundle, seal::VerifyOptions options) {
    const auto problems = seal::verifySeal(bundle, options);
    for (const auto& problem : problems) std::fprintf(stderr, "%s: %s\n", bundle.c_str(), problem.c_str());
    return problems.empty() ? 0 : 1;
}

int describe(const fs::path& bundle) {
    const auto sealDir = bundle / seal::sealFolder(bundle);
    const auto codeResources = seal::openSealFile(sealDir / "CodeResources");
    const std::string noItem; // the seal is read whole and checked, its items are not kept
    seal::Sha256 readDigest{};
    if (!codeResources || !seal::readCodeResources(codeResources.get(), &noItem, &readDigest)) {
        std::fprintf(stderr, "%s: code object is not signed at all\n", bundle.c_str());
        return 1;
    }
    const auto info = readInfoDictionary(bundle / "Contents/Info.plist").value_or(InfoDictionary{});
    auto value = [&](const char* key) {
        auto found = info.find(key);
        return found == info.end() ? std::string() : found->second;
    };
    const bool appStyle = fs::is_directory(bundle / "Contents");
    const auto executable = value("CFBundleExecutable");
    std::string out;
    out += "Executable=" + (executable.empty() ? std::string() : fs::absolute(bundle / "Contents/MacOS" / executable).string()) + "\n";
    out += "Identifier=" + value("CFBundleIdentifier") + "\n";
    out += std::string("Format=") + (appStyle ? "app bundle" : "bundle") + "\n";

    std::error_code error;
    if (!fs::exists(fs::symlink_status(sealDir / "CodeSignature", error))) {
        out += "Signature=adhoc\nTeamIdentifier=not set\n";
    } else {
        const auto der = seal::readFileBytes(sealDir / "CodeSignature");
        std::string problem = "the signature cannot be read";
        seal::ContentDigest signedDigest{};
        auto signer = der ? seal::checkSignature(*der, codeResources.get(), problem, &signedDigest) : std::nullopt;
        if (signer && signedDigest != readDigest) {
            signer.reset();
            problem = "the seal changed while it was read";
        }
        if (!signer) {
            std::fprintf(stderr, "%s: invalid signature (code or signature have been modified): %s\n", bundle.c_str(),
                         problem.c_str());
            return 1;
        }
        for (const auto& authority : signer->authorities) out += "Authority=" + authority + "\n";
        out += "TeamIdentifier=" + signer->teamIdentifier.value_or("not set") + "\n";
    }
    std::fputs(out.c_str(), stderr);
    return 0;
}

void writeBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

int sign(const fs::path& bundle, const std::string& identity, const std::optional<fs::path>& key,
         const std::optional<fs::path>& chain) {
    if (identity != "-" && !key) return usage();
    try {
        if (!fs::is_directory(fs::symlink_status(bundle))) throw std::runtime_error("not a bundle folder");
        const auto scan = seal::scanBundle(bundle);
        if (!scan.specialFiles.empty()) throw std::runtime_error("unsupported file type: " + scan.specialFiles.front());
        const auto sealDir = bundle / seal::sealFolder(bundle);
        fs::create_directories(sealDir);
        const auto codeResources = seal::serializeCodeResources(scan.items);
        writeBytes(sealDir / "CodeResources", codeResources);
        if (identity == "-") {
            fs::remove(sealDir / "CodeSignature");
        } else {
            writeBytes(sealDir / "CodeSignature", seal::signDetached(codeResources, identity, *key, chain));
        }
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", bundle.c_str(), error.what());
        return 1;
    }
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "-dvv") return describe(args[1]);
    if (!args.empty() && args[0] == "--verify") {
        seal::VerifyOptions options;
        for (std::size_t i = 1; i + 1 < args.size(); ++i) {
            if (args[i] == "--deep") options.deep = true;
            else if (args[i] == "--strict") options.strict = true;
            else return usage();
        }
        if (args.size() < 2) return usage();
        return verify(args.back(), options);
    }
    if (args.size() >= 3 && args[0] == "--sign") {
        std::optional<fs::path> key, chain;
        for (std::size_t i = 2; i + 1 < args.size(); i += 2) {
            if (i + 2 >= args.size()) return usage();
            if (args[i] == "--key") key = args[i + 1];
            else if (args[i] == "--chain") chain = args[i + 1];
            else return usage();
        }
        if ((args.size() - 3) % 2 != 0) return usage();
        return sign(args.back(), args[1], key, chain);
    }
    return usage();
}
