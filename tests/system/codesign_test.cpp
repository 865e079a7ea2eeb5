// codesign on trees prepared by others: signing writes and removes inside the bundle only, and
// what it says of a broken seal is its own words.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <sys/stat.h>

#include "bundles.hpp"
#include "certificates.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
using namespace talvermin;
using test::TempDir;

namespace {

// Every item below `root` (kind, mode, content or target, inode), to see that nothing changed.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    // Keys are paths relative to `root`, held in a sorted map, so two snapshots compare equal
    // whatever order the folder is read in. The iterator does not descend into links to folders,
    // and `root` itself gets no item.
    std::map<std::string, std::string> items;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        struct stat info {};
        ::lstat(entry.path().c_str(), &info);
        auto& item = items[entry.path().lexically_relative(root).string()];
        // With the inode recorded, a file replaced by another of the same content still counts as
        // a change. The link count is left out, so adding or dropping a hard link elsewhere does
        // not.
        item = std::to_string(info.st_mode) + " " + std::to_string(info.st_ino) + " ";
        // A folder gets mode and inode only, since its children have items of their own.
        if (S_ISLNK(info.st_mode)) item += fs::read_symlink(entry.path()).string();
        else if (S_ISREG(info.st_mode)) item += test::readFile(entry.path());
    }
    return items;
}

} // namespace

TEST(Codesign, SigningNeverWritesOrRemovesThroughALink) {
    TempDir dir;
    auto rootSpec = test::certificateAuthority("Signing Test Root");
    const auto root = test::makeIdentity(rootSpec);
    test::CertificateSpec signerSpec;
    signerSpec.commonName = "Developer";
    signerSpec.organizationalUnit = "TEAM000001";
    signerSpec.codeSigning = true;
    const auto signer = test::makeIdentity(signerSpec, &root);
    const auto files = test::writeSigningFiles(dir.path(), "signer", signer);

    const auto outside = dir / "outside";
    test::writeFile(outside / "CodeResources", "someone else's file\n");
    test::writeFile(outside / "CodeSignature", "someone else's signature\n");
    // Laid out like a bundle, so that once Contents links to outside/Contents, the usual seal path
    // leads to this file.
    test::writeFile(outside / "Contents/_CodeSignature/CodeResources", "someone else's seal\n");

    struct Case {
        std::string name;
        // Runs on a freshly made bundle, before signing.
        std::function<void(const fs::path& bundle)> prepare;
        bool refused;
    };
    const Case cases[] = {
        {"_CodeSignature is a link", [&](const fs::path& b) { fs::create_symlink(outside, b / "Contents/_CodeSignature"); }, true},
        {"Contents is a link",
         [&](const fs::path& b) {
             // The real Contents is moved aside to free its name for the link.
             fs::rename(b / "Contents", dir / "moved-contents");
             fs::create_symlink(outside / "Contents", b / "Contents");
         },
         true},
        {"CodeResources is a link",
         [&](const fs::path& b) {
             // A fresh bundle has no _CodeSignature, so the folder is made first. The first case
             // relies on the same thing when it puts a link at that name.
             fs::create_directories(b / "Contents/_CodeSignature");
             fs::create_symlink(outside / "CodeResources", b / "Contents/_CodeSignature/CodeResources");
         },
         true},
        {"CodeSignature is a link",
         [&](const fs::path& b) {
             fs::create_directories(b / "Contents/_CodeSignature");
             fs::create_symlink(outside / "CodeSignature", b / "Contents/_CodeSignature/CodeSignature");
         },
         true},
        {"CodeResources shares its data with a file outside (a hard link)",
         [&](const fs::path& b) {
             fs::create_directories(b / "Contents/_CodeSignature");
             // A hard link looks like a regular file, so signing is expected to succeed. Opening
             // it for writing in place would change the outside file through the shared inode;
             // putting a new file at this name would not.
             fs::create_hard_link(outside / "CodeResources", b / "Contents/_CodeSignature/CodeResources");
         },
         false},
        {"CodeSignature shares its data with a file outside (a hard link)",
         [&](const fs::path& b) {
             fs::create_directories(b / "Contents/_CodeSignature");
             // Removing or replacing this name leaves the outside file as it was, while writing
             // through it would show in the snapshot.
             fs::create_hard_link(outside / "CodeSignature", b / "Contents/_CodeSignature/CodeSignature");
         },
         false},
    };
    int index = 0;
    for (const auto& c : cases) {
        for (const bool adHoc : {true, false}) {
            // Each run gets a bundle of its own: six cases, each ad hoc and then with a
            // certificate, give folders 1 to 12.
            const auto folder = dir / "bundles" / std::to_string(++index);
            // The case that moves Contents away runs twice, as folders 3 and 4, and the second
            // rename would fail on the filled folder left by the first.
            fs::remove_all(dir / "moved-contents");
            const auto bundle = test::makeBundle(folder, "Talvermin IDE.app");
            c.prepare(bundle);
            const auto before = snapshot(outside);
            std::vector<std::string> arguments{"--sign", adHoc ? "-" : files.certificate.string()};
            if (!adHoc) arguments.insert(arguments.end(), {"--key", files.key.string()});
            arguments.push_back(bundle.string());
            const auto signedBundle = test::runHelper("codesign", arguments);
            const std::string what = c.name + (adHoc ? ", ad hoc" : ", signed");
            // Compared after refusals too, so a run that writes outside first and only then
            // refuses still fails here.
            EXPECT_EQ(snapshot(outside), before) << what;
            EXPECT_EQ(signedBundle.exitStatus, c.refused ? 1 : 0) << what << ": " << signedBundle.stderrBytes;
            if (c.refused) {
                // Exit status 1 alone could come from an unrelated failure, so the reason is
                // checked as well.
                EXPECT_NE(signedBundle.stderrBytes.find("symbolic link"), std::string::npos) << what << ": " << signedBundle.stderrBytes;
            } else {
                EXPECT_TRUE(test::runHelper("codesign", {"--verify", "--deep", "--strict", bundle.string()}).exitedWithZero) << what;
            }
        }
    }
}

// Under a umask that lets everyone write, what signing makes is still the owner's alone to change.
TEST(Codesign, WhatSigningMakesIsNeverWritableByOthers) {
    TempDir dir;
    const auto bundle = test::makeBundle(dir.path(), "Talvermin IDE.app");
    // The umask belongs to the whole process and is inherited by the helper it starts. It is put
    // back before the ASSERT below, which leaves the test on failure and would otherwise pass
    // umask 0 on to later tests.
    const mode_t previous = ::umask(0);
    const auto sealed = test::runHelper("codesign", {"--sign", "-", bundle.string()});
    ::umask(previous);
    ASSERT_TRUE(sealed.exitedWithZero) << sealed.stderrBytes;
    // The folder counts as much as the file: whoever can write to it can replace what it holds.
    for (const auto* item : {"Contents/_CodeSignature", "Contents/_CodeSignature/CodeResources"}) {
        struct stat info {};
        ASSERT_EQ(::lstat((bundle / item).c_str(), &info), 0) << item;
        // 022 covers the write bits of group and others: 0644 & 022 is 0, but 0664 & 022 is 020.
        EXPECT_EQ(info.st_mode & 022, 0u) << item;
    }
}

// A seal that declares an encoding of its own, with bytes that are not in it: the XML library's
// own complaints never reach standard error, only codesign's reason does.
TEST(Codesign, ASealInAnotherEncodingIsReportedInItsOwnWords) {
    TempDir dir;
    // Each pair is the encoding to declare and the bytes to put in place of "format". For EUC-JP
    // the bytes 0xFF 0xFE are invalid, and for ISO-2022-JP the escape switches to two-byte
    // characters. The other two keep "format", as the declaration alone is at odds with the file.
    const std::pair<std::string, std::string> declarations[] = {
        {"EUC-JP", "f\xFF\xFEormat"}, {"UTF-16", "format"}, {"ISO-2022-JP", "f\x1B$Bormat"}, {"NO-SUCH-ENCODING", "format"},
    };
    int index = 0;
    for (const auto& [encoding, key] : declarations) {
        const auto bundle = test::makeBundle(dir / std::to_string(++index), "Talvermin IDE.app");
        // Signing first gives a genuine seal, so the edits below are what makes it fail.
        ASSERT_TRUE(test::runHelper("codesign", {"--sign", "-", bundle.string()}).exitedWithZero);
        const auto seal = bundle / "Contents/_CodeSignature/CodeResources";
        auto bytes = test::readFile(seal);
        // 16 is the length of encoding="UTF-8", quotes included. Were the text not found,
        // `replace` would throw and fail the test rather than leave the seal unedited.
        bytes.replace(bytes.find("encoding=\"UTF-8\""), 16, "encoding=\"" + encoding + "\"");
        // Only the first occurrence changes, and the new bytes may be longer: 8 for EUC-JP, 9 for
        // ISO-2022-JP.
        bytes.replace(bytes.find("format"), 6, key);
        test::writeFile(seal, bytes);
        // Verifying and displaying are both tried, and both must fail on the same seal.
        for (const auto& arguments : {std::vector<std::string>{"--verify", "--deep", "--strict"},
                                                         std::vector<std::string>{"-dvv"}}) {
            auto all = arguments;
            all.push_back(bundle.string());
            const auto result = test::runHelper("codesign", all);
            EXPECT_EQ(result.exitStatus, 1) << encoding;
            std::istringstream lines(result.stderrBytes);
            // Each line must open with the bundle's path, which a message printed directly by the
            // XML library would lack.
            for (std::string line; std::getline(lines, line);) {
                EXPECT_TRUE(line.starts_with(bundle.string() + ": ")) << encoding << ": " << line;
            }
            // Catches the library's wording even when it is carried inside a line with the right
            // prefix.
            EXPECT_EQ(result.stderrBytes.find("encoding error"), std::string::npos) << encoding << ": " << result.stderrBytes;
        }
    }
}
