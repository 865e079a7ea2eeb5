/*
 * Builds application bundles on disk and seals them by running the codesign helper as a separate
 * process. The usual path is makeBundle for the folder tree, writeSigningFiles to turn an Identity
 * into PEM files, then sealBundle, which passes those paths to the helper through runHelper.
 * Nothing is kept between calls; the files on disk carry the state from one step to the next.
 */
#include "bundles.hpp"

#include <stdexcept>
#include <unistd.h>

#include "temp_dir.hpp"

namespace fs = std::filesystem;

namespace talvermin::test {

fs::path helpersFolder() { return TALVERMIN_HELPERS_DIR; }

// The same value for the whole life of the process, so separate calls agree: process 4242 gets
// "com.talvermin.ide.test-4242".
std::string testBundleIdentifier() { return "com.talvermin.ide.test-" + std::to_string(::getpid()); }

CollectedProcess runHelper(const std::string& name, const std::vector<std::string>& arguments) {
    return runAndCollect((helpersFolder() / name).string(), arguments, {}, false);
}

fs::path makeBundle(const fs::path& folder, const std::string& name, const BundleSpec& spec) {
    const auto bundle = folder / name;
    // The spec's strings go into the XML unescaped, so they must not contain characters such as &
    // or <.
    writeFile(bundle / "Contents/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
              "<key>CFBundleIdentifier</key><string>" + spec.identifier + "</string>"
              "<key>CFBundleExecutable</key><string>" + spec.executableName + "</string>"
              "<key>CFBundleShortVersionString</key><string>1.0</string></dict></plist>\n");
    const auto executable = bundle / "Contents/MacOS" / spec.executableName;
    writeFile(executable, spec.executableContent);
    fs::permissions(executable, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    writeFile(bundle / "Contents/Resources/readme.txt", "Talvermin IDE resources\n");
    return bundle;
}

SigningFiles writeSigningFiles(const fs::path& folder, const std::string& name, const Identity& signer,
                               const Identity* intermediate) {
    SigningFiles files{folder / (name + ".pem"), folder / (name + ".key"), std::nullopt};
    signer.writeCertificate(files.certificate);
    signer.writeKey(files.key);
    // With no intermediate, `chain` stays empty and sealBundle leaves out --chain.
    if (intermediate) {
        files.chain = folder / (name + "-chain.pem");
        intermediate->writeCertificate(*files.chain);
    }
    return files;
}

void sealBundle(const fs::path& bundle, const std::optional<SigningFiles>& signer) {
    std::vector<std::string> arguments{"--sign"};
    if (signer) {
        arguments.insert(arguments.end(), {signer->certificate.string(), "--key", signer->key.string()});
        if (signer->chain) arguments.insert(arguments.end(), {"--chain", signer->chain->string()});
    } else {
        // A lone "-" in place of a certificate path asks for an ad hoc seal, which needs no key.
        arguments.push_back("-");
    }
    arguments.push_back(bundle.string());
    const auto result = runHelper("codesign", arguments);
    if (!result.exitedWithZero) throw std::runtime_error("codesign --sign failed: " + result.stderrBytes);
}

} // namespace talvermin::test
