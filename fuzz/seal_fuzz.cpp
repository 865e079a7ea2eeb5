// Hostile seals and signatures on a real bundle: a CodeResources and a CodeSignature taken from
// the input (two bytes of big-endian length, the seal, then the signature, absent when empty).
// Whatever they hold, a seal that parses serialises back to itself; a bundle that verifies is
// exactly what its seal lists and carries a signature over that seal (or none); and without
// trust anchors nothing is ever trusted.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "code_resources.hpp"
#include "seal.hpp"
#include "seal_verifier.hpp"
#include "signature.hpp"

namespace fs = std::filesystem;
using namespace talvermin;

namespace {

void writeFile(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The bundle of the seed corpus, in a private folder removed when the fuzzer ends: the seeds
// were made by "codesign --sign" on this very tree.
struct FuzzBundle {
    fs::path folder, bundle;
    FuzzBundle();
    ~FuzzBundle() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

FuzzBundle::FuzzBundle() {
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "talvermin-seal-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    folder = pattern;
    bundle = folder / "Fuzz.app";
    writeFile(bundle / "Contents/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
              "<key>CFBundleIdentifier</key><string>com.talvermin.ide</string>"
              "<key>CFBundleExecutable</key><string>run</string></dict></plist>\n");
    writeFile(bundle / "Contents/MacOS/run", "#!/bin/sh\n");
    fs::permissions(bundle / "Contents/MacOS/run", fs::perms(0755));
    writeFile(bundle / "Contents/Resources/Résumé.txt", "resources\n");
    fs::create_symlink("../MacOS", bundle / "Contents/Resources/current");
    for (const auto& path : {bundle, bundle / "Contents", bundle / "Contents/MacOS", bundle / "Contents/Resources"}) {
        fs::permissions(path, fs::perms(0755));
    }
    fs::permissions(bundle / "Contents/Info.plist", fs::perms(0644));
    fs::permissions(bundle / "Contents/Resources/Résumé.txt", fs::perms(0644));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const FuzzBundle fixture;
    const auto& bundle = fixture.bundle;
    if (size < 2) return 0;
    const std::size_t sealSize = std::min<std::size_t>(size - 2, (std::size_t{data[0]} << 8) | data[1]);
    const std::string codeResources(reinterpret_cast<const char*>(data) + 2, sealSize);
    const std::string codeSignature(reinterpret_cast<const char*>(data) + 2 + sealSize, size - 2 - sealSize);

    const auto parsed = seal::parseCodeResources(codeResources);
    if (parsed && seal::parseCodeResources(seal::serializeCodeResources(*parsed)) != parsed) std::abort();

    const auto sealFolder = bundle / "Contents/_CodeSignature";
    fs::create_directories(sealFolder);
    fs::permissions(sealFolder, fs::perms(0755));
    writeFile(sealFolder / "CodeResources", codeResources);
    fs::permissions(sealFolder / "CodeResources", fs::perms(0644));
    if (codeSignature.empty()) {
        fs::remove(sealFolder / "CodeSignature");
    } else {
        writeFile(sealFolder / "CodeSignature", codeSignature);
        fs::permissions(sealFolder / "CodeSignature", fs::perms(0644));
    }

    const bool signatureHolds = !codeSignature.empty() && seal::checkSignature(codeSignature, codeResources);
    if (!seal::verifySeal(bundle, {.deep = true, .strict = true})) {
        if (!parsed || *parsed != seal::scanBundle(bundle).items) std::abort();
        if (!codeSignature.empty() && !signatureHolds) std::abort();
    }
    if (!codeSignature.empty() && !seal::checkTrust(codeSignature, codeResources, "/nonexistent/anchors.pem")) {
        std::abort();
    }
    return 0;
}
