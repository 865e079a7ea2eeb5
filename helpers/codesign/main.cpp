// codesign: verifies, describes and makes bundle seals.
//   codesign --verify [--deep] [--strict] PATH
//   codesign -dvv PATH
//   codesign --sign IDENTITY [--key KEY.pem] [--chain CHAIN.pem] PATH
//       IDENTITY "-" makes an ad hoc seal; otherwise it is the signer's certificate (PEM).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "code_resources.hpp"
#include "seal.hpp"
#include "seal_verifier.hpp"
#include "signature.hpp"
#include "talvermin/platform/files.hpp"
#include "talvermin/system/bundle.hpp"
#include "talvermin/system/file_descriptor.hpp"
#include "talvermin/text/text.hpp"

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
    const auto problem = seal::verifySeal(bundle, options);
    if (!problem) return 0;
    std::fprintf(stderr, "%s: %s\n", bundle.c_str(), problem->reason.c_str());
    for (const auto& line : problem->more) std::fprintf(stderr, "%s: %s\n", bundle.c_str(), line.c_str());
    return 1;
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
    // Every value escaped: whatever a bundle's path, identifier or certificates hold, a value
    // stays on its own line and cannot pass for another field.
    auto field = [](const char* key, std::string_view raw) { return key + text::escapedField(raw) + "\n"; };
    std::string out;
    out += field("Executable=", executable.empty() ? std::string() : fs::absolute(bundle / "Contents/MacOS" / executable).string());
    out += field("Identifier=", value("CFBundleIdentifier"));
    out += std::string("Format=") + (appStyle ? "app bundle" : "bundle") + "\n";

    std::error_code error;
    if (!fs::exists(fs::symlink_status(sealDir / "CodeSignature", error))) {
        out += "Signature=adhoc\nTeamIdentifier=not set\n";
    } else {
        const auto der = seal::readFileBytes(sealDir / "CodeSignature");
        seal::ContentDigest signedDigest{};
        auto signer = der ? seal::checkSignature(*der, codeResources.get(), &signedDigest)
                          : helpers::Checked<seal::SignerDescription>(helpers::Problem{"the signature cannot be read"});
        if (signer && signedDigest != readDigest) signer = helpers::Problem{"the seal changed while it was read"};
        if (!signer) {
            std::fprintf(stderr, "%s: invalid signature (code or signature have been modified): %s\n", bundle.c_str(),
                         signer.problem().reason.c_str());
            return 1;
        }
        for (const auto& authority : signer->authorities) out += field("Authority=", authority);
        out += field("TeamIdentifier=", signer->teamIdentifier.value_or("not set"));
    }
    std::fputs(out.c_str(), stderr);
    return 0;
}

[[noreturn]] void fail(const std::string& what, int error) {
    throw std::runtime_error(what + ": " + (error == ELOOP ? "a symbolic link, not followed" : std::strerror(error)));
}

// A folder inside `parent`, never through a link (which is refused, and said to be one).
FileDescriptor openInnerFolder(int parent, const std::string& name, const std::string& shownName) {
    struct stat info {};
    if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) fail(shownName, ELOOP);
    FileDescriptor folder = platform::openBeneath(parent, name, O_RDONLY | O_DIRECTORY);
    if (!folder) fail(shownName, errno);
    return folder;
}

// The folder of the seal, made if missing, reached one name at a time from the bundle without
// following a link: what is written goes into the bundle and nowhere else.
FileDescriptor openSealFolder(const fs::path& bundle) {
    FileDescriptor top(::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!top) fail("cannot open the bundle", errno);
    const fs::path sealDir = seal::sealFolder(bundle);
    FileDescriptor parent = std::move(top);
    if (sealDir.has_parent_path()) {
        parent = openInnerFolder(parent.get(), sealDir.parent_path().string(), sealDir.parent_path().string());
    }
    const auto name = sealDir.filename().string();
    if (::mkdirat(parent.get(), name.c_str(), 0755) != 0 && errno != EEXIST) fail(sealDir.string(), errno);
    return openInnerFolder(parent.get(), name, sealDir.string());
}

// Whether `name` in the seal folder is a link: refused rather than written through or replaced.
void refuseLink(int folder, const char* name) {
    struct stat info {};
    if (::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
        fail(std::string("_CodeSignature/") + name, ELOOP);
    }
}

// Writes the file anew under a name of its own and puts it in place in one step: a file that
// shares its data with one elsewhere (a hard link) is replaced, never written into.
void writeSealFile(int folder, const char* name, const std::string& bytes) {
    refuseLink(folder, name);
    const std::string draft = std::string(".") + name + ".draft";
    ::unlinkat(folder, draft.c_str(), 0);
    FileDescriptor file(::openat(folder, draft.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file) fail(std::string("_CodeSignature/") + name, errno);
    if (!platform::writeAll(file.get(), bytes)) {
        const int error = errno;
        ::unlinkat(folder, draft.c_str(), 0);
        fail(std::string("_CodeSignature/") + name, error);
    }
    if (::renameat(folder, draft.c_str(), folder, name) != 0) {
        const int error = errno;
        ::unlinkat(folder, draft.c_str(), 0);
        fail(std::string("_CodeSignature/") + name, error);
    }
}

int sign(const fs::path& bundle, const std::string& identity, const std::optional<fs::path>& key,
         const std::optional<fs::path>& chain) {
    if (identity != "-" && !key) return usage();
    try {
        if (!fs::is_directory(fs::symlink_status(bundle))) throw std::runtime_error("not a bundle folder");
        const auto sealFolder = openSealFolder(bundle);
        const auto scan = seal::scanBundle(bundle);
        if (!scan.specialFiles.empty()) throw std::runtime_error("unsupported file type: " + scan.specialFiles.front());
        const auto codeResources = seal::serializeCodeResources(scan.items);
        const auto signature = identity == "-" ? std::string() : seal::signDetached(codeResources, identity, *key, chain);
        refuseLink(sealFolder.get(), "CodeSignature");
        writeSealFile(sealFolder.get(), "CodeResources", codeResources);
        if (identity == "-") {
            if (::unlinkat(sealFolder.get(), "CodeSignature", 0) != 0 && errno != ENOENT) {
                fail("_CodeSignature/CodeSignature", errno);
            }
        } else {
            writeSealFile(sealFolder.get(), "CodeSignature", signature);
        }
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", text::escapedField(bundle.string()).c_str(), error.what());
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
