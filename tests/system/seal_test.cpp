// codesign and spctl, run for real on real sealed bundles: what a seal holds, what breaks it,
// and what assessment accepts.
#include <gtest/gtest.h>

#include <climits>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sys/stat.h>

#include "bundles.hpp"
#include "certificates.hpp"
#include "talvermin/system/file_descriptor.hpp"
#include "talvermin/system/system_helper.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
using namespace talvermin;
using test::TempDir;

// The tests share one certificate chain, root to intermediate to signer, made once for the suite
// and not changed by them. Seals carry the signer and the intermediate; the root is left out and
// handed to assessment as its trust anchor. Files are per test, in a fresh folder.
class Seal : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Issuers come first: the root stands alone, the intermediate is issued by the root, and
        // the signer by the intermediate.
        root_ = new test::Identity(test::makeIdentity(test::certificateAuthority("Talvermin Test Root")));
        auto intermediateSpec = test::certificateAuthority("Talvermin Test Intermediate");
        intermediate_ = new test::Identity(test::makeIdentity(intermediateSpec, root_));
        test::CertificateSpec signer;
        signer.commonName = "Developer ID Application: Talvermin";
        // The Team ID that codesign reports and teamIdentifier returns is read from this field of
        // the signer's certificate.
        signer.organizationalUnit = "TALV123456";
        signer.codeSigning = true;
        signer_ = new test::Identity(test::makeIdentity(signer, intermediate_));
    }
    static void TearDownTestSuite() {
        // The suite owns the three identities through plain static pointers, so they are released
        // here, after its last test.
        delete signer_;
        delete intermediate_;
        delete root_;
    }

    // Writes the certificate, key and chain files into the test's folder at each call, always
    // under the name "signer". The chain is the intermediate alone.
    test::SigningFiles signing() { return test::writeSigningFiles(dir.path(), "signer", *signer_, intermediate_); }

    fs::path signedBundle(const std::string& name = "Talvermin IDE.app") {
        const auto bundle = test::makeBundle(dir / "bundles", name);
        test::sealBundle(bundle, signing());
        return bundle;
    }

    // A signed application below `folder` holding a signed framework, Engine.framework.
    fs::path signedBundleWithFramework(const fs::path& folder) {
        const auto bundle = test::makeBundle(folder, "Talvermin IDE.app");
        const auto framework = bundle / "Contents/Frameworks/Engine.framework";
        test::writeFile(framework / "Versions/A/Engine", "engine");
        // Inner code is sealed first. The outer seal lists the framework's files too, its seal
        // folder among them, so sealing the framework afterwards would show up as a change to the
        // application.
        test::sealBundle(framework, signing());
        test::sealBundle(bundle, signing());
        return bundle;
    }

    CollectedProcess verify(const fs::path& bundle) {
        // --deep also checks nested code against its own seal, and --strict adds the stricter
        // rules on the bundle's form. Tests that need less call the helper directly.
        return test::runHelper("codesign", {"--verify", "--deep", "--strict", bundle.string()});
    }

    // spctl trusts the anchors file beside it: give it a folder of its own.
    CollectedProcess assess(const fs::path& bundle, const test::Identity* anchor) {
        const auto folder = dir / "spctl-home";
        fs::create_directories(folder);
        fs::copy_file(test::helpersFolder() / "spctl", folder / "spctl", fs::copy_options::overwrite_existing);
        // One test may assess with several anchors in turn. Removing the file first makes a null
        // anchor mean no anchors file at all, not the one left by the call before.
        fs::remove(folder / "trust-anchors.pem");
        if (anchor) anchor->writeCertificate(folder / "trust-anchors.pem");
        // Tests read the verdict from the exit status, 0 for accepted and 3 for rejected, and the
        // reason from stderr.
        return runAndCollect((folder / "spctl").string(),
                             {"--assess", "--type", "execute", "--verbose=2", bundle.string()}, {}, false);
    }

    static test::Identity* root_;
    static test::Identity* intermediate_;
    static test::Identity* signer_;
    TempDir dir;
};

// Static members that are not inline need a definition outside the class. They stay null until the
// suite's setup runs.
test::Identity* Seal::root_ = nullptr;
test::Identity* Seal::intermediate_ = nullptr;
test::Identity* Seal::signer_ = nullptr;

TEST_F(Seal, StockOpensslSignatureVerifiesAndOursVerifiesWithOpenssl) {
    // Sealed ad hoc, then signed by the openssl command line exactly as vendors do it.
    const auto bundle = test::makeBundle(dir.path(), "Talvermin IDE.app");
    // Sealing ad hoc writes the list of files without a certificate. The openssl call below then
    // puts its own signature over that list in CodeSignature.
    test::sealBundle(bundle, std::nullopt);
    const auto files = signing();
    const auto seal = bundle / "Contents/_CodeSignature";
    // The signature is detached, holding no copy of CodeResources. -binary keeps openssl from
    // translating line endings, which would make it sign other bytes than those on disk, and
    // -certfile adds the intermediate.
    const auto made = runAndCollect("/usr/bin/openssl",
                                    {"cms", "-sign", "-binary", "-md", "sha256", "-outform", "DER", "-signer",
                                     files.certificate.string(), "-inkey", files.key.string(), "-certfile",
                                     files.chain->string(), "-in", (seal / "CodeResources").string(), "-out",
                                     (seal / "CodeSignature").string()},
                                    {}, false);
    ASSERT_TRUE(made.exitedWithZero) << made.stderrBytes;
    // What follows << is evaluated only when the check fails, so the second verification costs
    // nothing in a passing run. The same pattern is used throughout these tests.
    EXPECT_TRUE(verify(bundle).exitedWithZero) << verify(bundle).stderrBytes;
    const auto described = test::runHelper("codesign", {"-dvv", bundle.string()});
    EXPECT_NE(described.stderrBytes.find("TeamIdentifier=TALV123456\n"), std::string::npos) << described.stderrBytes;

    // And the other way round.
    const auto ours = signedBundle("Ours.app");
    // openssl is given the root alone, so the check can succeed only if our signature brings the
    // intermediate with it. "-purpose any" is needed because openssl otherwise expects a
    // certificate for signing mail.
    root_->writeCertificate(dir / "root.pem");
    const auto checked = runAndCollect(
        "/usr/bin/openssl",
        {"cms", "-verify", "-binary", "-inform", "DER", "-purpose", "any", "-CAfile", (dir / "root.pem").string(),
         "-in", (ours / "Contents/_CodeSignature/CodeSignature").string(), "-content",
         (ours / "Contents/_CodeSignature/CodeResources").string(), "-out", "/dev/null"},
        {}, false);
    EXPECT_TRUE(checked.exitedWithZero) << checked.stderrBytes;
}

// A seal whose items are not in key order, or that lists them more than once, means what it
// meant before: every item counts, and of an item named twice, or a list given twice, the last.
TEST_F(Seal, ASealInAnotherOrderMeansTheSame) {
    // Our codesign writes one item per block of lines.
    const std::string listStart = "\t<key>files</key>\n\t<dict>\n", itemEnd = "\t\t</dict>\n";
    auto items = [&](const std::string& seal) {
        std::vector<std::string> found;
        // The list's closing tag followed directly by the outermost one occurs only at the end of
        // the seal, so this is where the last item stops. An empty list gives no items.
        const auto end = seal.rfind("\t</dict>\n</dict>");
        for (auto at = seal.find(listStart) + listStart.size(); at < end;) {
            const auto next = seal.find(itemEnd, at) + itemEnd.size();
            found.push_back(seal.substr(at, next - at));
            at = next;
        }
        return found;
    };
    // Keeps everything before and after the list byte for byte and puts the given items between,
    // so a case changes only their order or number.
    auto withItems = [&](const std::string& seal, const std::vector<std::string>& list) {
        const auto begin = seal.find(listStart) + listStart.size();
        std::string text = seal.substr(0, begin);
        for (const auto& item : list) text += item;
        return text + seal.substr(seal.rfind("\t</dict>\n</dict>"));
    };
    // An item for a file that the bundle does not have. If it counted, verification would report
    // Contents/Ghost as missing. The 64 digits are the length of a SHA-256 in hexadecimal.
    const std::string ghost = "\t\t<key>Contents/Ghost</key>\n\t\t<dict>\n\t\t\t<key>sha256</key>\n\t\t\t<string>" +
                              std::string(64, '0') + "</string>\n\t\t</dict>\n";
    struct Case {
        std::string name;
        std::function<std::string(const std::string&)> rewrite;
    };
    const std::vector<Case> cases = {
        {"last first", [&](const std::string& seal) {
             auto list = items(seal);
             // An order that no sorted list of two or more names has, so a reader that relies on
             // sorted keys would go astray.
             std::reverse(list.begin(), list.end());
             return withItems(seal, list);
         }},
        {"an item named twice", [&](const std::string& seal) {
             auto list = items(seal);
             auto stale = list.back();
             // "<string>" has 8 characters, so this is the first character of the item's value. A
             // '0' becomes '1' and anything else becomes '0', so the copy is sure to differ from
             // the original.
             stale.replace(stale.find("<string>") + 8, 1, stale[stale.find("<string>") + 8] == '0' ? "1" : "0");
             // The altered copy goes just before the true item, which stays last and must win. A
             // reader that kept the first would report the file as modified.
             list.insert(list.end() - 1, stale);
             return withItems(seal, list);
         }},
        {"a list given twice", [&](const std::string& seal) {
             auto text = seal;
             // A complete second list, holding just the ghost, goes in front of the real one. The
             // later list replaces it, so the missing file must not be reported.
             text.insert(text.find(listStart), listStart + ghost + "\t</dict>\n");
             return text;
         }},
    };
    const auto files = signing();
    root_->writeCertificate(dir / "root.pem");
    // Changing the list breaks its signature, which covers the exact bytes, so the list is signed
    // again with the same certificate.
    auto rewriteAndSign = [&](const fs::path& sealFolder, const Case& c) {
        std::ifstream in(sealFolder / "CodeResources");
        const std::string seal(std::istreambuf_iterator<char>(in), {});
        test::writeFile(sealFolder / "CodeResources", c.rewrite(seal));
        const auto made = runAndCollect(
            "/usr/bin/openssl",
            {"cms", "-sign", "-binary", "-md", "sha256", "-outform", "DER", "-signer", files.certificate.string(), "-inkey",
             files.key.string(), "-certfile", files.chain->string(), "-in", (sealFolder / "CodeResources").string(),
             "-out", (sealFolder / "CodeSignature").string()},
            {}, false);
        // A failed ASSERT leaves only this lambda, not the test; the verification after it then
        // runs on whatever was left in place.
        ASSERT_TRUE(made.exitedWithZero) << made.stderrBytes;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bundle = test::makeBundle(dir / c.name, "Talvermin IDE.app");
        const auto framework = bundle / "Contents/Frameworks/Engine.framework";
        test::writeFile(framework / "Versions/A/Engine", "engine");
        test::writeFile(framework / "Versions/A/Resources/engine.txt", "text");
        // The usual link of a framework to its current version, so the rewritten seal has an item
        // for a link as well as for files.
        fs::create_symlink("A", framework / "Versions/Current");
        test::sealBundle(framework, files);
        // The framework keeps its seal at its top, not below Contents. It has to be final before
        // the application is sealed, since the outer seal covers these files too.
        rewriteAndSign(framework / "_CodeSignature", c);
        test::sealBundle(bundle, files);
        rewriteAndSign(bundle / "Contents/_CodeSignature", c);
        const auto verified = verify(bundle);
        EXPECT_TRUE(verified.exitedWithZero) << verified.stderrBytes;
        EXPECT_EQ(assess(bundle, root_).exitStatus, 0) << assess(bundle, root_).stderrBytes;

        // One change inside the framework and one outside, to show that a rewritten list still
        // catches both kinds of damage.
        test::writeFile(framework / "Versions/A/Resources/engine.txt", "TEXT");
        fs::remove(bundle / "Contents/Resources/readme.txt");
        const auto tampered = verify(bundle).stderrBytes;
        // All three must appear, so verification does not stop at the first problem. The
        // framework's file is reported twice: by the outer seal with its path from the bundle, and
        // by the framework's own seal with its path from the framework.
        for (const auto* reason :
             {"file missing: Contents/Resources/readme.txt",
              "file modified: Contents/Frameworks/Engine.framework/Versions/A/Resources/engine.txt",
              "nested code is modified or invalid: Contents/Frameworks/Engine.framework: file modified: "
              "Versions/A/Resources/engine.txt"}) {
            EXPECT_NE(tampered.find(reason), std::string::npos) << tampered;
        }
    }
}

// Names as Mac bundles carry them ("Icon\r", accents, XML's own characters) read back from the
// seal exactly as they were sealed; a name XML cannot hold at all is refused when signing.
TEST_F(Seal, EveryNameASealCanHoldReadsBackAsSealed) {
    const auto bundle = test::makeBundle(dir.path(), "Names.app");
    // A carriage return is the hard one: XML readers turn a plain one into a line feed, so it
    // survives only as a character reference. Markup characters need escaping as well, and the
    // spaces around a name must not be trimmed.
    for (const char* name : {"Icon\r", "tab\there", "line\nfeed", "caf\xC3\xA9", "a&b<c>d\"e'f", " spaced ", "\xF0\x9F\x93\xA6"}) {
        test::writeFile(bundle / "Contents/Resources" / name, "x");
    }
    // The text of a link is sealed as well, so it has to survive the same way as a file name.
    fs::create_symlink("Icon\r", bundle / "Contents/Resources/to-icon");
    test::sealBundle(bundle, signing());
    const auto verified = verify(bundle);
    EXPECT_TRUE(verified.exitedWithZero) << verified.stderrBytes;

    // XML 1.0 has no way to write the character 1, not even as a reference, and the byte 0xFF
    // occurs in no UTF-8 text.
    for (const char* name : {"control\x01", "not-utf8\xFF"}) {
        SCOPED_TRACE(name);
        // The awkward name cannot serve as the bundle's name here, so the first letter picks one:
        // "control" gives R1.app and "not-utf8" gives R0.app.
        const auto other = test::makeBundle(dir / "refused", std::string("R") + std::to_string(name[0] == 'c') + ".app");
        test::writeFile(other / "Contents/Resources" / name, "x");
        // Signs ad hoc by calling the helper directly, because here the signing itself is expected
        // to fail.
        const auto signed_ = test::runHelper("codesign", {"--sign", "-", other.string()});
        EXPECT_EQ(signed_.exitStatus, 1);
        EXPECT_NE(signed_.stderrBytes.find("a name the seal cannot hold: Contents/Resources/"), std::string::npos)
            << signed_.stderrBytes;
    }
}

TEST_F(Seal, DescribesSigner) {
    const auto bundle = signedBundle();
    const auto described = test::runHelper("codesign", {"-dvv", bundle.string()});
    ASSERT_TRUE(described.exitedWithZero);
    // Compared whole, so the order of the lines counts: the chain is listed from the signer
    // upwards. codesign writes this description to stderr.
    const std::string expected = "Executable=" + (bundle / "Contents/MacOS/talvermin-ide").string() +
                                 "\nIdentifier=" + test::testBundleIdentifier() + "\nFormat=app bundle\n"
                                 "Authority=Developer ID Application: Talvermin\n"
                                 "Authority=Talvermin Test Intermediate\n" // the root is not included
                                 "TeamIdentifier=TALV123456\n";
    EXPECT_EQ(described.stderrBytes, expected);

    const auto adhoc = test::makeBundle(dir.path(), "Adhoc.app");
    test::sealBundle(adhoc, std::nullopt);
    EXPECT_NE(test::runHelper("codesign", {"-dvv", adhoc.string()}).stderrBytes.find("Signature=adhoc\nTeamIdentifier=not set\n"),
              std::string::npos);
    const auto unsigned_ = test::makeBundle(dir.path(), "Unsigned.app");
    // An unsigned bundle is an error, whereas an ad hoc one is described with its Team ID "not
    // set".
    EXPECT_EQ(test::runHelper("codesign", {"-dvv", unsigned_.string()}).exitStatus, 1);
}

TEST_F(Seal, EveryTamperIsRejected) {
    struct Case {
        std::string name;
        // Applied to a bundle that has just passed verification.
        std::function<void(const fs::path&)> tamper;
        // Looked for anywhere in the output, since one tamper may give rise to more than one
        // complaint.
        std::string reason;
    };
    // The cases go beyond content. Adding or removing an item, the executable bit, the text of a
    // link and the kind of item count too. Write permission for group or others is reported as
    // such even though no content has changed; the bundle's own folder appears as ".".
    const std::vector<Case> cases = {
        {"changed byte", [](const fs::path& b) { test::writeFile(b / "Contents/Resources/readme.txt", "Talvermin IDE resourceS\n"); },
         "file modified: Contents/Resources/readme.txt"},
        {"added file", [](const fs::path& b) { test::writeFile(b / "Contents/Resources/extra", "x"); },
         "file added: Contents/Resources/extra"},
        {"removed file", [](const fs::path& b) { fs::remove(b / "Contents/Resources/readme.txt"); },
         "file missing: Contents/Resources/readme.txt"},
        {"executable bit", [](const fs::path& b) { fs::permissions(b / "Contents/Resources/readme.txt", fs::perms::owner_exec, fs::perm_options::add); },
         "file modified: Contents/Resources/readme.txt"},
        {"added link", [](const fs::path& b) { fs::create_symlink("readme.txt", b / "Contents/Resources/alias"); },
         "file added: Contents/Resources/alias"},
        {"changed link", [](const fs::path& b) {
             fs::remove(b / "Contents/Resources/current");
             // The new target is inside the bundle and exists, so the link is faulted for
             // differing from the seal and not for where it leads.
             fs::create_symlink("../MacOS", b / "Contents/Resources/current");
         }, "file modified: Contents/Resources/current"},
        {"file replaced by a link", [](const fs::path& b) {
             fs::remove(b / "Contents/Resources/readme.txt");
             // Reported as modified, not as missing plus added: the name is still there, but as
             // another kind of item.
             fs::create_symlink("../Info.plist", b / "Contents/Resources/readme.txt");
         }, "file modified: Contents/Resources/readme.txt"},
        {"fifo", [](const fs::path& b) { ::mkfifo((b / "Contents/Resources/pipe").c_str(), 0644); },
         "unsupported file type: Contents/Resources/pipe"},
        {"seal edited", [](const fs::path& b) {
             std::ifstream in(b / "Contents/_CodeSignature/CodeResources");
             std::string text(std::istreambuf_iterator<char>(in), {});
             // The searched text is 20 characters long and gains one space. To an XML reader the
             // list means the same, yet the signature covers bytes, so it no longer matches.
             text.replace(text.find("<integer>1</integer>"), 20, "<integer>1</integer> ");
             test::writeFile(b / "Contents/_CodeSignature/CodeResources", text);
         }, "invalid signature"},
        {"seal removed", [](const fs::path& b) { fs::remove_all(b / "Contents/_CodeSignature"); },
         "code object is not signed at all"},
        {"group-writable file", [](const fs::path& b) { fs::permissions(b / "Contents/Resources/readme.txt", fs::perms::group_write, fs::perm_options::add); },
         "writable by group or others: Contents/Resources/readme.txt"},
        {"world-writable folder", [](const fs::path& b) { fs::permissions(b / "Contents/Resources", fs::perms::others_write, fs::perm_options::add); },
         "writable by group or others: Contents/Resources"},
        {"world-writable bundle", [](const fs::path& b) { fs::permissions(b, fs::perms::others_write, fs::perm_options::add); },
         "writable by group or others: ."},
        {"group-writable seal", [](const fs::path& b) { fs::permissions(b / "Contents/_CodeSignature/CodeResources", fs::perms::group_write, fs::perm_options::add); },
         "writable by group or others: Contents/_CodeSignature/CodeResources"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bundle = test::makeBundle(dir / c.name, "Talvermin IDE.app");
        // Has to exist before sealing, so that the "changed link" case finds a sealed link to
        // change.
        fs::create_symlink("../Frameworks", bundle / "Contents/Resources/current");
        test::sealBundle(bundle, signing());
        // Proves the bundle good before the tamper, so the failure that follows can come only from
        // the tamper.
        ASSERT_TRUE(verify(bundle).exitedWithZero);
        c.tamper(bundle);
        const auto result = verify(bundle);
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_NE(result.stderrBytes.find(c.reason), std::string::npos) << result.stderrBytes;
        // Complaints open with the full path of the bundle, while the items in them are named from
        // the bundle's top.
        EXPECT_TRUE(result.stderrBytes.starts_with(bundle.string() + ": ")) << result.stderrBytes;
    }
}

TEST_F(Seal, LinksLeadingOutsideAreRejectedEvenWhenSealed) {
    // Relative links start from Contents/Resources. "../../../outside" climbs to Contents, then
    // A.app, then the folder around it. The third goes down into Resources once on the way, but
    // ends at the same folder above the bundle.
    for (const std::string target : {"/etc/passwd", "../../../outside", "../Resources/../../../x"}) {
        SCOPED_TRACE(target);
        // The targets contain slashes, so a hash of the text gives each case a folder name of its
        // own.
        const auto bundle = test::makeBundle(dir / "links" / std::to_string(std::hash<std::string>()(target)), "A.app");
        // Placed before sealing: the seal lists the link exactly as it is, so nothing has been
        // modified and only the rule about where links lead can reject it.
        fs::create_symlink(target, bundle / "Contents/Resources/escape");
        test::sealBundle(bundle, signing());
        const auto result = verify(bundle);
        EXPECT_EQ(result.exitStatus, 1);
        const std::string reason = target.front() == '/' ? "symbolic link is absolute: Contents/Resources/escape"
                                                         : "leads outside the bundle: Contents/Resources/escape";
        EXPECT_NE(result.stderrBytes.find(reason), std::string::npos) << result.stderrBytes;
    }
    // A link that only looks inside: through another link that leaves.
    const auto bundle = test::makeBundle(dir / "links/indirect", "A.app");
    fs::create_symlink("/", bundle / "Contents/Resources/root");
    // Read as text, "root/etc" stays inside Contents/Resources. It leaves because "root" is itself
    // a link to the top of the file system.
    fs::create_symlink("root/etc", bundle / "Contents/Resources/etc");
    test::sealBundle(bundle, signing());
    EXPECT_NE(verify(bundle).stderrBytes.find("leads outside the bundle: Contents/Resources/etc"), std::string::npos);
    // Through a link that climbs, to a place that does not exist yet (and that anyone could
    // create later): written as if inside, it leads outside all the same.
    const auto climbing = test::makeBundle(dir / "links/climbing", "A.app");
    fs::create_directories(climbing / "Contents/Resources/deep/er");
    fs::create_symlink("../../..", climbing / "Contents/Resources/deep/er/up"); // Contents
    // As text, four steps up from deep/er/up end in Contents, inside the bundle. Followed for
    // real, "up" is already Contents, so the four steps lead to A.app, climbing, links and the
    // test's folder. The check must therefore follow each link before it applies the next "..".
    fs::create_symlink("deep/er/up/../../../../planted-later", climbing / "Contents/Resources/later");
    test::sealBundle(climbing, signing());
    EXPECT_NE(verify(climbing).stderrBytes.find("leads outside the bundle: Contents/Resources/later"), std::string::npos);
}

// An application keeps its seal in Contents/_CodeSignature, whatever Contents is: a Contents
// that is a link does not turn it into a framework whose seal folder holds anything.
TEST_F(Seal, AnApplicationsSealIsNeverAtItsTop) {
    const auto bundle = test::makeBundle(dir.path(), "K.app");
    test::sealBundle(bundle, signing()); // signing never goes through a link: sealed first
    fs::rename(bundle / "Contents", bundle / "C");
    // Every path below Contents still works through the link, so the seal can be found and its
    // files still match.
    fs::create_symlink("C", bundle / "Contents");
    test::writeFile(bundle / "C/_CodeSignature/evil", "#!/bin/sh\n");
    fs::permissions(bundle / "C/_CodeSignature/evil", fs::perms::owner_all);
    // A seal folder at the top is what a framework has. If the bundle were taken for one, the
    // extra program in the real seal folder could go unnoticed.
    fs::create_directories(bundle / "_CodeSignature");
    EXPECT_FALSE(verify(bundle).exitedWithZero);
}

TEST_F(Seal, NestedCodeIsVerifiedByItsOwnSealToo) {
    const auto bundle = test::makeBundle(dir.path(), "Talvermin IDE.app");
    const auto framework = bundle / "Contents/Frameworks/Engine.framework";
    test::writeFile(framework / "Versions/A/Engine", "engine v1");
    test::sealBundle(framework, signing());
    // A second kind of nested code, an application with its seal below Contents, next to a
    // framework with its seal at the top.
    const auto helper = test::makeBundle(bundle / "Contents/Helpers", "Helper.app");
    test::sealBundle(helper, signing());
    test::sealBundle(bundle, signing());
    ASSERT_TRUE(verify(bundle).exitedWithZero) << verify(bundle).stderrBytes;

    // Tamper inside the nested code, then reseal only the outer bundle: the outer seal is
    // consistent, the nested one is not.
    test::writeFile(framework / "Versions/A/Engine", "engine v2");
    // The outer seal now records "engine v2", while the framework's own seal still describes
    // "engine v1". Only the check of nested code can notice.
    test::sealBundle(bundle, signing());
    const auto result = verify(bundle);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_NE(result.stderrBytes.find("nested code is modified or invalid: Contents/Frameworks/Engine.framework"),
              std::string::npos)
        << result.stderrBytes;
    // Without --deep the outer seal alone passes.
    EXPECT_TRUE(test::runHelper("codesign", {"--verify", "--strict", bundle.string()}).exitedWithZero);
}

// Nested code is looked for inside the bundle alone: never through a seal folder that is a link
// (to a folder outside, or up the tree), never tripping over a link that loops.
TEST_F(Seal, DeepVerificationStaysInsideTheBundle) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> arrange; // on the sealed bundle
    };
    // Signing never writes through a link: the seal is made in place, then moved to where the
    // link leads, as a tree prepared by hand would have it.
    auto sealFolderLinksTo = [](const fs::path& b, const fs::path& target, const fs::path& linkText) {
        // Moves the two seal files to the target and puts a link where their folder was. The
        // folder must be empty before it can be removed, hence the moves first. The link's text is
        // given separately because it may be relative.
        fs::create_directories(target);
        for (const char* name : {"CodeResources", "CodeSignature"}) {
            fs::rename(b / "Contents/_CodeSignature" / name, target / name);
        }
        fs::remove(b / "Contents/_CodeSignature");
        fs::create_symlink(linkText, b / "Contents/_CodeSignature");
    };
    const std::vector<Case> cases = {
        {"seal folder links outside", [&](const fs::path& b) {
             // A framework with a broken seal, placed where the linked seal folder will lead. If
             // the search for nested code followed the link, it would find this one and fail.
             const auto foreign = b.parent_path() / "outside/Foreign.framework";
             test::writeFile(foreign / "Versions/A/Foreign", "foreign");
             test::sealBundle(foreign, signing());
             test::writeFile(foreign / "Versions/A/Foreign", "changed"); // broken, but not ours to check
             sealFolderLinksTo(b, b.parent_path() / "outside", b.parent_path() / "outside");
         }},
        {"seal folder links up", [&](const fs::path& b) { sealFolderLinksTo(b, b.parent_path(), "../.."); }},
        {"a link in the seal folder loops", [](const fs::path& b) {
             // The link names itself, so following it can never end; asking for its target gives
             // an error instead.
             fs::create_symlink("loop", b / "Contents/_CodeSignature/loop");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bundle = signedBundleWithFramework(dir / c.name);
        c.arrange(bundle);
        // Without --strict, so the odd seal folder alone is no fault. What is checked is that the
        // search for nested code neither leaves the bundle nor fails on the way.
        const auto deep = test::runHelper("codesign", {"--verify", "--deep", bundle.string()});
        EXPECT_TRUE(deep.exitedWithZero) << deep.stderrBytes;
        const auto assessed = assess(bundle, root_);
        EXPECT_EQ(assessed.exitStatus, 3) << assessed.stderrBytes; // not strictly sound
        // The rejection must come from the form of the seal folder, not from code met by following
        // the link.
        EXPECT_EQ(assessed.stderrBytes.find("nested code"), std::string::npos) << assessed.stderrBytes;
    }
}

// The seal folder holds the seal and its signature and nothing else, in the bundle and in its
// nested code: nothing there is sealed, so anything else could be anything.
// An item that cannot be looked at by its whole path stops the walk at the first such item in
// the order the folder lists them, however the walk then goes on: here paths longer than the
// system takes, forty folders of 200-character names down.
TEST_F(Seal, AnItemOutOfReachByItsPathIsReportedAsTheFolderListsIt) {
    const auto bundle = test::makeBundle(dir / "long", "Talvermin IDE.app");
    // Made one folder inside the other: the whole path is longer than the system accepts.
    FileDescriptor folder(::open((bundle / "Contents/Resources").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    auto path = bundle / "Contents/Resources";
    std::optional<fs::path> firstTooLong;
    // Each name has 3 + 197 = 200 characters, short enough for a single name. Forty of them with
    // their slashes add 8040 characters to the path, well past PATH_MAX, which is 4096 on Linux.
    for (int i = 0; i < 40; ++i) {
        const auto name = std::to_string(100 + i) + std::string(197, 'x');
        ASSERT_EQ(::mkdirat(folder.get(), name.c_str(), 0755), 0);
        // Each step opens the new folder relative to the one before, so the system sees only a
        // short name. The old descriptor is used before the assignment replaces it.
        folder = FileDescriptor(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(folder);
        path /= name;
        // PATH_MAX counts the closing zero byte, so a path of exactly that many characters is
        // already too long.
        if (!firstTooLong && path.native().size() >= PATH_MAX) firstTooLong = path;
    }
    ASSERT_TRUE(firstTooLong);
    const auto signedIt = test::runHelper("codesign", {"--sign", "-", bundle.string()});
    EXPECT_FALSE(signedIt.exitedWithZero);
    // Names the shallowest path out of reach. Reporting a deeper one would mean that the walk had
    // gone past the first failure.
    EXPECT_NE(signedIt.stderrBytes.find("Could not inspect \"" + firstTooLong->string() + "\": File name too long"),
              std::string::npos)
        << signedIt.stderrBytes.substr(0, 300);
    // Taken apart from the top, one folder at a time: no whole path reaches the bottom.
    std::function<void(int, const std::string&)> remove = [&](int parent, const std::string& name) {
        const FileDescriptor inside(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // Which name a level holds is not known here, so all 40 are tried. A name that does not
        // exist cannot be opened, which ends that branch at once. The folder itself goes after its
        // contents, since only an empty one can be removed.
        for (int i = 100; inside && i < 140; ++i) remove(inside.get(), std::to_string(i) + std::string(197, 'x'));
        ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
    };
    const FileDescriptor resources(::open((bundle / "Contents/Resources").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The topmost of the long folders; the recursion takes the others with it from the bottom up.
    remove(resources.get(), "100" + std::string(197, 'x'));
}

// A folder that may be listed but not searched: the first item the listing gives is the one
// that cannot be looked at, whatever the order the walk takes them in. Run as another user.
TEST_F(Seal, AFolderThatCannotBeSearchedIsReportedAtItsFirstListedItem) {
    if (::geteuid() != 0 || !fs::exists("/usr/sbin/runuser")) GTEST_SKIP() << "needs root to verify as another user";
    const auto bundle = test::makeBundle(dir / "locked", "Talvermin IDE.app");
    const auto locked = bundle / "Contents/Resources/locked";
    // Written in no particular order, so that the order of creation, the order of the names and
    // the order of the listing are unlikely to agree by chance.
    for (const char* name : {"d", "b", "a", "c", "e", "h", "g", "f"}) test::writeFile(locked / name, name);
    test::sealBundle(bundle, signing());
    // Opens up the tree for the other user: files become readable, and folders readable and
    // searchable. Otherwise an earlier folder would stop the walk before it got to the locked one.
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
        fs::permissions(entry.path(), fs::perms::others_read | (entry.is_directory() ? fs::perms::others_exec : fs::perms::none),
                        fs::perm_options::add);
    }
    fs::permissions(dir.path(), fs::perms::others_exec, fs::perm_options::add);
    // Read without search permission: the names can be listed, but no item can be examined. This
    // must come after the loop above, which gives search permission to every folder.
    fs::permissions(locked, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    std::string firstListed;
    // The file system decides this order, so the expected name is asked for at run time and not
    // written down.
    for (const auto& entry : fs::directory_iterator(locked)) {
        firstListed = entry.path().filename().string();
        break;
    }
    const auto expected = "Could not inspect \"" + (locked / firstListed).string() + "\": Permission denied";
    // The first word picks the helper and the rest are its options, so both tools are held to the
    // same message.
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"codesign", "--verify", "--deep", "--strict"}, {"spctl", "--assess", "--type", "execute", "--verbose=2"}}) {
        SCOPED_TRACE(command[0]);
        std::vector<std::string> arguments{"-u", "nobody", "--", (test::helpersFolder() / command[0]).string()};
        arguments.insert(arguments.end(), command.begin() + 1, command.end());
        arguments.push_back(bundle.string());
        const auto result = runAndCollect("/usr/sbin/runuser", arguments, {}, false);
        EXPECT_FALSE(result.exitedWithZero);
        EXPECT_NE(result.stderrBytes.find(expected), std::string::npos) << result.stderrBytes;
    }
}

TEST_F(Seal, SealFolderHoldsOnlyTheSealAndItsSignature) {
    // The content stays readable through the link and is unchanged. Only the kind of item differs,
    // which is exactly what these cases must be rejected for.
    auto moveOut = [&](const fs::path& item) {
        // The hash of the whole path keeps items of the same name from different bundles apart.
        const auto elsewhere = dir / "elsewhere" / std::to_string(std::hash<std::string>()(item.string()));
        fs::create_directories(elsewhere);
        fs::rename(item, elsewhere / item.filename());
        fs::create_symlink(elsewhere / item.filename(), item);
    };
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> tamper; // on the signed bundle
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"extra executable", [](const fs::path& b) {
             test::writeFile(b / "Contents/_CodeSignature/run", "#!/bin/sh\n");
             fs::permissions(b / "Contents/_CodeSignature/run", fs::perms::owner_all);
         }, "unsealed item in the seal folder: Contents/_CodeSignature/run"},
        {"extra folder", [](const fs::path& b) { fs::create_directories(b / "Contents/_CodeSignature/more"); },
         "unsealed item in the seal folder: Contents/_CodeSignature/more"},
        {"folder is a link out of the bundle", [&](const fs::path& b) { moveOut(b / "Contents/_CodeSignature"); },
         "the seal folder is not a real folder: Contents/_CodeSignature"},
        {"seal is a link", [&](const fs::path& b) { moveOut(b / "Contents/_CodeSignature/CodeResources"); },
         "unsealed item in the seal folder: Contents/_CodeSignature/CodeResources"},
        {"signature is a link", [&](const fs::path& b) { moveOut(b / "Contents/_CodeSignature/CodeSignature"); },
         "unsealed item in the seal folder: Contents/_CodeSignature/CodeSignature"},
        {"nested code's seal folder", [&](const fs::path& b) {
             // Sealed by the outer seal, but not by the framework's own.
             const auto framework = b / "Contents/Frameworks/Engine.framework";
             test::writeFile(framework / "_CodeSignature/run", "#!/bin/sh\n");
             // The outer seal is made again with the extra file in place, so it is consistent. The
             // fault remains in the framework alone, which is why the reason gives the path from
             // the framework's top.
             test::sealBundle(b, signing());
         }, "nested code is modified or invalid: Contents/Frameworks/Engine.framework: unsealed item in the seal folder: _CodeSignature/run"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bundle = signedBundleWithFramework(dir / c.name);
        ASSERT_TRUE(verify(bundle).exitedWithZero);
        c.tamper(bundle);
        const auto verified = verify(bundle);
        EXPECT_EQ(verified.exitStatus, 1);
        EXPECT_NE(verified.stderrBytes.find(c.reason), std::string::npos) << verified.stderrBytes;
        const auto assessed = assess(bundle, root_);
        // Assessment must refuse these too; a valid signature from a trusted signer is not enough.
        EXPECT_EQ(assessed.exitStatus, 3) << assessed.stderrBytes;
    }
}

// Assessed for execution means an application: a readable Info.plist naming a sealed,
// executable regular file in Contents/MacOS. Each bundle here verifies; none is an app.
TEST_F(Seal, AssessmentAcceptsOnlyApplications) {
    // A minimal property list. An empty entry gives a valid list that names no executable.
    auto infoPlist = [](const std::string& executableEntry) {
        return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
               "<string>com.talvermin.ide</string>" + executableEntry + "</dict></plist>";
    };
    auto executable = [](const std::string& name) { return "<key>CFBundleExecutable</key><string>" + name + "</string>"; };
    auto runnable = [](const fs::path& file) {
        test::writeFile(file, "#!/bin/sh\n");
        fs::permissions(file, fs::perms::owner_all);
    };
    struct Case {
        std::string name;
        // The change is made before sealing, so it is part of what is sealed and is not a tamper.
        std::function<void(const fs::path&)> shape; // before signing
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"a signed folder", [](const fs::path& b) { fs::remove_all(b / "Contents/MacOS"); fs::remove(b / "Contents/Info.plist"); },
         "no readable Contents/Info.plist"},
        {"Info.plist not a property list", [](const fs::path& b) { test::writeFile(b / "Contents/Info.plist", "not a plist"); },
         "no readable Contents/Info.plist"},
        {"no executable named", [&](const fs::path& b) { test::writeFile(b / "Contents/Info.plist", infoPlist("")); },
         "Info.plist names no executable (CFBundleExecutable)"},
        {"executable missing", [&](const fs::path& b) { test::writeFile(b / "Contents/Info.plist", infoPlist(executable("other"))); },
         "the main executable is not a sealed executable file: Contents/MacOS/other"},
        {"executable not executable", [](const fs::path& b) { fs::permissions(b / "Contents/MacOS/talvermin-ide", fs::perms::owner_read | fs::perms::owner_write); },
         "the main executable is not a sealed executable file: Contents/MacOS/talvermin-ide"},
        {"executable is a link", [&](const fs::path& b) {
             runnable(b / "Contents/Resources/run");
             fs::remove(b / "Contents/MacOS/talvermin-ide");
             // The link leads to a sealed, runnable file inside the bundle, and is still refused:
             // the main executable must itself be a regular file.
             fs::create_symlink("../Resources/run", b / "Contents/MacOS/talvermin-ide");
         }, "the main executable is not a sealed executable file: Contents/MacOS/talvermin-ide"},
        {"executable outside Contents/MacOS", [&](const fs::path& b) {
             runnable(b / "Contents/Resources/run");
             // The named file exists, can be run and is sealed. It is refused for the slash alone,
             // before any question of what the path leads to.
             test::writeFile(b / "Contents/Info.plist", infoPlist(executable("../Resources/run")));
         }, "the executable named in Info.plist is not a file name: ../Resources/run"},
        {"executable is a folder", [&](const fs::path& b) {
             test::writeFile(b / "Contents/Info.plist", infoPlist(executable("tools")));
             // Creates the folder "tools" with a program in it, so the named entry exists and is
             // sealed but is a folder.
             runnable(b / "Contents/MacOS/tools/run");
         }, "the main executable is not a sealed executable file: Contents/MacOS/tools"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bundle = test::makeBundle(dir / "not-apps" / c.name, "Talvermin IDE.app");
        c.shape(bundle);
        test::sealBundle(bundle, signing());
        // Separates the two questions: the seal is in order, so the rejection below is about the
        // bundle not being an application.
        ASSERT_TRUE(verify(bundle).exitedWithZero) << verify(bundle).stderrBytes;
        const auto result = assess(bundle, root_);
        EXPECT_EQ(result.exitStatus, 3);
        // The whole output is compared, so the reason given must be the only one.
        EXPECT_EQ(result.stderrBytes, bundle.string() + ": rejected\nthe code is valid but does not seem to be an app: " +
                                          c.reason + "\n");
    }
}

TEST_F(Seal, TeamIdentifierOfBundles) {
    // Points the tool paths at the test helpers, so teamIdentifier asks the same codesign that
    // sealed these bundles.
    SystemContext context{ToolPaths::inFolder(test::helpersFolder()), dir / "apps", dir / "home/Applications", {}};
    EXPECT_EQ(MacSystemHelper::teamIdentifier(signedBundle(), context), "TALV123456");

    const auto adhoc = test::makeBundle(dir.path(), "Adhoc.app");
    test::sealBundle(adhoc, std::nullopt);
    EXPECT_EQ(MacSystemHelper::teamIdentifier(adhoc, context), std::nullopt);

    // Properly signed by a certificate from the same chain, but without an organizational unit. No
    // Team ID must come back as no value and not as an empty string.
    test::CertificateSpec noTeam;
    noTeam.commonName = "No Team";
    noTeam.codeSigning = true;
    const auto noTeamSigner = test::makeIdentity(noTeam, intermediate_);
    const auto noTeamBundle = test::makeBundle(dir.path(), "NoTeam.app");
    test::sealBundle(noTeamBundle, test::writeSigningFiles(dir.path(), "noteam", noTeamSigner, intermediate_));
    EXPECT_EQ(MacSystemHelper::teamIdentifier(noTeamBundle, context), std::nullopt);
    // A bundle that does not exist gives no value either, and no exception.
    EXPECT_EQ(MacSystemHelper::teamIdentifier(dir / "missing.app", context), std::nullopt);
}

TEST_F(Seal, AssessmentAcceptsOnlyTrustedCodeSigners) {
    // The one accepted case, with the root as anchor. Those below change one thing about the
    // signer, the seal or the anchor and must be refused.
    EXPECT_EQ(assess(signedBundle(), root_).stderrBytes, (dir / "bundles/Talvermin IDE.app").string() + ": accepted\n");

    auto signerWith = [&](const std::string& name, auto adjust) {
        test::CertificateSpec spec;
        spec.commonName = name;
        spec.organizationalUnit = "TALV123456";
        spec.codeSigning = true;
        // Runs after the defaults are set, so a case can override any of them; the rest stays a
        // signer that would be accepted.
        adjust(spec);
        const auto identity = test::makeIdentity(spec, intermediate_);
        const auto bundle = test::makeBundle(dir / "assess" / name, "Talvermin IDE.app");
        test::sealBundle(bundle, test::writeSigningFiles(dir.path(), name, identity, intermediate_));
        return bundle;
    };
    // A root that issued nothing in the chain. The signature itself is sound, but it does not lead
    // to this anchor.
    const auto stranger = test::makeIdentity(test::certificateAuthority("Stranger Root"));
    const auto adhoc = test::makeBundle(dir / "assess/adhoc", "Talvermin IDE.app");
    test::sealBundle(adhoc, std::nullopt);
    struct Case {
        std::string name;
        fs::path bundle;
        // Null means that spctl runs with no anchors file beside it.
        const test::Identity* anchor;
        std::string reason;
    };
    // Times are in seconds from now. The expired certificate was valid from two hours ago until
    // one hour ago, and the future one becomes valid in an hour, which leaves ample room for a
    // slow run.
    const Case cases[] = {
        {"unknown root", signedBundle("Unknown.app"), &stranger, "not trusted"},
        {"no anchors", signedBundle("NoAnchors.app"), nullptr, "no trust anchors"},
        {"not for code signing", signerWith("tls", [](auto& s) { s.codeSigning = false; }), root_, "not made for code signing"},
        {"expired", signerWith("expired", [](auto& s) { s.validFromSeconds = -7200; s.validUntilSeconds = -3600; }), root_,
         "certificate has expired"},
        {"not yet valid", signerWith("future", [](auto& s) { s.validFromSeconds = 3600; }), root_, "not yet valid"},
        {"ad hoc", adhoc, root_, "ad hoc"},
        {"unsigned", test::makeBundle(dir / "assess/unsigned", "A.app"), root_, "not signed at all"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = assess(c.bundle, c.anchor);
        EXPECT_EQ(result.exitStatus, 3);
        // The verdict comes first in the output, and the reason is looked for separately because
        // only part of its wording is fixed here.
        EXPECT_TRUE(result.stderrBytes.starts_with(c.bundle.string() + ": rejected\n")) << result.stderrBytes;
        EXPECT_NE(result.stderrBytes.find(c.reason), std::string::npos) << result.stderrBytes;
    }
}
