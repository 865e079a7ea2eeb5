// extractAndVerifyApp: the exact tool calls (against small recording tools) and the whole
// path with the real helper programs on real archives and signatures.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "bundles.hpp"
#include "certificates.hpp"
#include "expect_error.hpp"
#include "talvermin/system/installer_step_error.hpp"
#include "talvermin/system/system_helper.hpp"
#include "talvermin/text/text.hpp"
#include "temp_dir.hpp"
#include "zip_builder.hpp"

namespace fs = std::filesystem;
using namespace talvermin;
using test::TempDir;
using test::throwsError;

namespace {

// Every item below `root` by its path: kind, permission bits and content or link target.
std::map<std::string, std::string> describeTree(const fs::path& root) {
    // Keying by relative path makes two trees comparable with ==, wherever they lie and in
    // whatever order the file system lists them. The walk does not follow links to folders, so a
    // link such as Versions/Current is one entry and its target is not listed twice.
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const auto status = entry.symlink_status();
        // The mode is printed in decimal, so 0755 appears as "493" and 0644 as "420" in a failure
        // message. The mask keeps the set-user, set-group and sticky bits as well as the nine
        // permission bits.
        const auto mode = std::to_string(static_cast<unsigned>(status.permissions()) & 07777);
        auto& item = tree[entry.path().lexically_relative(root).generic_string()];
        // The link test comes first and works on symlink_status, which looks at the link itself. A
        // link is described by its stored target text, without a mode, so a dangling or redirected
        // link shows up as a difference.
        if (fs::is_symlink(status)) item = "link -> " + fs::read_symlink(entry.path()).string();
        else if (fs::is_directory(status)) item = "folder " + mode;
        else item = "file " + mode + " " + test::readFile(entry.path());
    }
    return tree;
}

// Items writable by group or others below (and including) `root`.
std::vector<std::string> writableByOthers(const fs::path& root) {
    std::vector<std::string> found;
    auto check = [&](const fs::path& path) {
        // Links are left out because Linux reports them with mode 0777 whatever they point to, and
        // each one would count as writable.
        const auto status = fs::symlink_status(path);
        if (!fs::is_symlink(status) &&
            (status.permissions() & (fs::perms::group_write | fs::perms::others_write)) != fs::perms::none) {
            found.push_back(path.lexically_relative(root).generic_string());
        }
    };
    // The recursive walk never yields its own starting folder, so `root` is checked separately. If
    // it is writable by others, it appears in the result as ".".
    check(root);
    for (const auto& entry : fs::recursive_directory_iterator(root)) check(entry.path());
    return found;
}

// Tools that append "name arg|arg|...\n" to calls.log. ditto makes the bundle that the test
// names in `made`; codesign -dvv prints TEAM_<bundle file name> from the environment-free
// file teams/<bundle file name>.
class RecordingTools : public ::testing::Test {
protected:
    void SetUp() override {
        // Each argument in a log line is preceded by a space and closed by "|". That shows where
        // arguments end: "codesign -dvv| /x/Talvermin IDE.app|" is two arguments although the path
        // holds a space.
        for (const char* name : {"ditto", "codesign", "spctl", "xattr"}) {
            // One write per call, so that calls running side by side do not mix their lines.
            std::string script = "#!/bin/sh\nlog='" + (dir / "calls.log").string() + "'\n"
                                 "line='" + std::string(name) + "'\n"
                                 "for a in \"$@\"; do line=\"$line $a|\"; done\nprintf '%s\\n' \"$line\" >> \"$log\"\n";
            if (std::string(name) == "ditto") {
                // The third argument is the destination in the call `ditto -xk <zip>
                // <destination>`. Each line of `made` becomes a folder there, even one called
                // "Readme". `read` drops a last line that lacks its line feed, so the lists end in
                // "\n"; an empty list leaves just the empty destination.
                script += "mkdir -p \"$3\" && while read -r item; do mkdir -p \"$3/$item\"; done < '" +
                          (dir / "made").string() + "'\n";
            }
            if (std::string(name) == "codesign") {
                // Only -dvv is answered specially. A --verify call falls past the `if` and exits
                // 0, so in this fixture a signature is good unless a test replaces the script. The
                // team text goes to standard error, as the real helper's description does, and a
                // bundle without a teams file makes -dvv exit 1.
                script += "if [ \"$1\" = -dvv ]; then f='" + (dir / "teams").string() +
                          "'/$(basename \"$2\"); [ -f \"$f\" ] || exit 1; cat \"$f\" >&2; fi\n";
            }
            test::writeFile(dir / "tools" / name, script);
            fs::permissions(dir / "tools" / name, fs::perms::owner_all);
        }
        fs::create_directories(dir / "teams");
        test::writeFile(dir / "made", "Talvermin IDE.app\n");
    }

    // With false there is no installer bundle to take a team from. With true the path is set, but
    // the folder is not created: only its name matters to the recording codesign, and a test that
    // needs a seal makes the folder itself.
    SystemContext context(bool installerBundle) {
        return {ToolPaths::inFolder(dir / "tools"), dir / "apps", dir / "home/Applications",
                installerBundle ? std::optional(dir / "Installer.app") : std::nullopt};
    }
    // The file is looked up by the bundle's last path component, so the same call serves the
    // installer and the unpacked bundle, wherever that is put. It must come before the extraction
    // that is to read it.
    void team(const std::string& bundleName, const std::string& dvvOutput) {
        test::writeFile(dir / "teams" / bundleName, dvvOutput);
    }
    // The log grows over all runs in a test and is read afresh at each call, so a test that checks
    // one run among several has to delete calls.log first.
    std::string calls() { return test::readFile(dir / "calls.log"); }

    TempDir dir;
};

} // namespace

// The whole log is compared, so this fixes the order, unpacking before verifying, and also rules
// out other calls: without an installer bundle neither -dvv nor spctl is run. The archive a.zip is
// never written, because the recording ditto only logs its name.
TEST_F(RecordingTools, WithoutInstallerTeamOnlyUnpackAndVerify) {
    const auto work = dir / "work";
    const auto bundle = MacSystemHelper::extractAndVerifyApp(dir / "a.zip", work, context(false));
    EXPECT_EQ(bundle, work / "extracted/Talvermin IDE.app");
    const auto tools = dir / "tools";
    EXPECT_EQ(calls(), "ditto -xk| " + (dir / "a.zip").string() + "| " + (work / "extracted").string() + "|\n" +
                           "codesign --verify| --deep| --strict| " + bundle.string() + "|\n");
}

TEST_F(RecordingTools, MatchingTeamIsAssessed) {
    team("Installer.app", "Identifier=x\nTeamIdentifier=TEAM1\n");
    // Blanks after the value are ignored: "TEAM1   " still equals the installer's "TEAM1". Blanks
    // before the key are not, as the indented case in TeamMismatches shows.
    team("Talvermin IDE.app", "TeamIdentifier=TEAM1   \n");
    const auto bundle = MacSystemHelper::extractAndVerifyApp(dir / "a.zip", dir / "work", context(true));
    // The assessment runs beside the signature check, so only the set of calls is fixed.
    for (const auto& call : {"codesign -dvv| " + (dir / "Installer.app").string() + "|\n",
                             "codesign --verify| --deep| --strict| " + bundle.string() + "|\n",
                             "codesign -dvv| " + bundle.string() + "|\n",
                             "spctl --assess| --type| execute| --verbose=2| " + bundle.string() + "|\n"}) {
        EXPECT_NE(calls().find(call), std::string::npos) << call << calls();
    }
    // Unpacking is the one step whose place is fixed here, since the later calls name a bundle
    // that exists only after ditto has run.
    EXPECT_TRUE(calls().starts_with("ditto -xk| ")) << calls();
}

TEST_F(RecordingTools, AssessmentFailureIsReportedAfterSignatureAndTeam) {
    team("Installer.app", "TeamIdentifier=TEAM1\n");
    team("Talvermin IDE.app", "TeamIdentifier=TEAM1\n");
    // In `spctl --assess --type execute --verbose=2 <bundle>` the bundle is the fifth argument, so
    // "$5" prints its path. The expected error below is built from that standard error text, line
    // feed included.
    test::writeFile(dir / "tools/spctl", "#!/bin/sh\necho \"$5: rejected\" >&2\nexit 3\n");
    fs::permissions(dir / "tools/spctl", fs::perms::owner_all);
    const auto bundle = dir / "work/extracted/Talvermin IDE.app";
    EXPECT_TRUE(throwsError([&] { MacSystemHelper::extractAndVerifyApp(dir / "a.zip", dir / "work", context(true)); },
                            InstallerStepError::processFailed("spctl", bundle.string() + ": rejected\n")));
    // A bad signature is what is reported, whatever the assessment says.
    test::writeFile(dir / "tools/codesign", "#!/bin/sh\n[ \"$1\" = -dvv ] && { echo TeamIdentifier=TEAM1 >&2; exit 0; }\n"
                                            "echo 'file modified' >&2\nexit 1\n");
    // The replaced codesign still gives TEAM1 for every -dvv call, so the teams match, while
    // --verify falls through to exit 1. The spctl from above fails too, which leaves two failures
    // to choose from, and codesign's must win even if the assessment ends first.
    EXPECT_TRUE(throwsError([&] { MacSystemHelper::extractAndVerifyApp(dir / "a.zip", dir / "work", context(true)); },
                            InstallerStepError::processFailed("codesign", "file modified\n")));
}

TEST_F(RecordingTools, TeamMismatches) {
    team("Installer.app", "TeamIdentifier=TEAM1\n");
    // The assessment would fail too, but the team mismatch is what is reported.
    test::writeFile(dir / "tools/spctl", "#!/bin/sh\nexit 3\n");
    fs::permissions(dir / "tools/spctl", fs::perms::owner_all);
    // The second member is the team that the error must name as the actual one. Output that does
    // not yield exactly one readable team counts as "unsigned", even where TEAM1 can be seen in
    // it, so a doubtful description never matches.
    const std::pair<std::string, std::string> cases[] = {
        {"TeamIdentifier=OTHER\n", "OTHER"},
        {"TeamIdentifier=not set\n", "unsigned"},
        {" TeamIdentifier=TEAM1\n", "unsigned"},   // indented: not recognised
        {"teamidentifier=TEAM1\n", "unsigned"},    // other letter case
        {"TeamIdentifier=\nTeamIdentifier=TEAM1\n", "unsigned"}, // two team lines: not one description
        {"\xFF\xFETeamIdentifier=TEAM1\n", "unsigned"}, // not UTF-8
    };
    for (const auto& [output, actual] : cases) {
        // Each round overwrites the description from the round before. The work folder stays,
        // which the recording ditto allows because `mkdir -p` accepts folders that are already
        // there.
        team("Talvermin IDE.app", output);
        EXPECT_TRUE(throwsError([&] { MacSystemHelper::extractAndVerifyApp(dir / "a.zip", dir / "work", context(true)); },
                                InstallerStepError::teamIdentifierMismatch("TEAM1", actual)))
            << output;
    }
    fs::remove(dir / "teams/Talvermin IDE.app"); // -dvv fails: no team
    EXPECT_TRUE(throwsError([&] { MacSystemHelper::extractAndVerifyApp(dir / "a.zip", dir / "work", context(true)); },
                            InstallerStepError::teamIdentifierMismatch("TEAM1", "unsigned")));
}

// "not set" means that the installer has no team, and it has no seal folder either, so nothing is
// pinned. The unpacked bundle has no teams file, so a comparison would have thrown; the missing
// spctl line shows that the assessment is tied to a pinned team as well.
TEST_F(RecordingTools, InstallerWithoutReadableTeamSkipsTheTeamCheck) {
    team("Installer.app", "TeamIdentifier=not set\n");
    MacSystemHelper::extractAndVerifyApp(dir / "a.zip", dir / "work", context(true));
    EXPECT_EQ(calls().find("spctl"), std::string::npos);
}

// The team check is skipped only for an installer without a seal or without a team: a seal whose
// team cannot be read fails the run instead of letting any bundle through.
TEST_F(RecordingTools, AnInstallerSealWhoseTeamCannotBeReadFailsTheRun) {
    // The mere presence of this folder, here empty, marks the installer as sealed. It turns an
    // unreadable team from "nothing to compare with" into an error.
    fs::create_directories(dir / "Installer.app/Contents/_CodeSignature");
    const std::optional<std::string> cases[] = {
        std::nullopt, // codesign -dvv fails
        "TeamIdentifier=TEAM1\nTeamIdentifier=TEAM2\n",
        "Identifier=x\nFormat=app bundle\n",
        "\xFF\xFETeamIdentifier=TEAM1\n",
    };
    for (const auto& output : cases) {
        // Removing a file that is not there is no error, so this also works in the first round. It
        // makes sure that the nullopt case really has no description and codesign exits 1.
        fs::remove(dir / "teams/Installer.app");
        if (output) team("Installer.app", *output);
        // Starting each round with an empty log lets the spctl check below speak for this round
        // alone.
        fs::remove(dir / "calls.log");
        try {
            MacSystemHelper::extractAndVerifyApp(dir / "a.zip", dir / "work", context(true));
            ADD_FAILURE() << output.value_or("(fails)") << ": accepted";
        } catch (const InstallerStepError& error) {
            EXPECT_EQ(error.errorCase(), InstallerStepError::Case::processFailed) << error.what();
            EXPECT_NE(std::string(error.what()).find("the signing team of this installer cannot be read"), std::string::npos)
                << error.what();
        }
        // The run has to stop before the assessment is started, not merely ignore its result.
        EXPECT_EQ(calls().find("spctl"), std::string::npos) << calls();
    }
    // No seal at all: an unsigned installer, which pins nothing.
    fs::remove_all(dir / "Installer.app");
    fs::remove(dir / "teams/Installer.app");
    // With the seal folder gone, the same failing -dvv call that was refused in the first round is
    // now accepted. The seal folder is the only difference between the two.
    EXPECT_NO_THROW(MacSystemHelper::extractAndVerifyApp(dir / "a.zip", dir / "work", context(true)));
}

TEST_F(RecordingTools, FindsTheBundle) {
    struct Case {
        std::string made, expected;
    };
    // "Talvermin IDE.app" wins although Other.app lies beside it. Without that name another bundle
    // is taken, and its extension may be in any letter case, as Other.APP shows. Only the top
    // level counts, so folder/Inner.app is not found. An empty `expected` stands for the
    // appBundleNotFound error.
    const Case cases[] = {
        {"Other.app\nTalvermin IDE.app\n", "Talvermin IDE.app"},
        {"Readme\nOther.APP\n", "Other.APP"},
        {"folder/Inner.app\n", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        // The recording ditto only adds folders, so without this the "Talvermin IDE.app" made in
        // the first round could still be found in the second, where Other.APP is expected.
        fs::remove_all(dir / "work");
        test::writeFile(dir / "made", c.made);
        if (c.expected.empty()) {
            EXPECT_TRUE(throwsError([&] { MacSystemHelper::extractAndVerifyApp(dir / "a.zip", dir / "work", context(false)); },
                                    InstallerStepError::appBundleNotFound()))
                << c.made;
        } else {
            EXPECT_EQ(MacSystemHelper::extractAndVerifyApp(dir / "a.zip", dir / "work", context(false)).filename(), c.expected);
        }
    }
}

// The real helpers, end to end, with an installer that is itself signed by a team.
class RealExtraction : public ::testing::Test {
protected:
    void SetUp() override {
        root = test::makeIdentity(test::certificateAuthority("Root"));
        // Both signers are issued by the same root and differ in their organizational unit, which
        // is where the team comes from. A bundle signed by `other` therefore chains to the trusted
        // anchor and can be refused only for its team.
        auto signerFor = [&](const std::string& team) {
            test::CertificateSpec spec;
            spec.commonName = "Developer " + team;
            spec.organizationalUnit = team;
            spec.codeSigning = true;
            return test::makeIdentity(spec, &root);
        };
        vendor = signerFor("VENDOR1");
        other = signerFor("OTHER22");
        // The installer's own bundle, signed by the vendor; spctl sits beside the other tools
        // with the vendor's root as its anchor.
        installer = test::makeBundle(dir.path(), "Installer.app");
        test::sealBundle(installer, test::writeSigningFiles(dir.path(), "vendor", vendor));
        // The helpers are copied into the test's own folder so that trust-anchors.pem can be put
        // beside them. This root is made anew for each test and must not end up in the shared
        // helpers folder.
        for (const char* tool : {"ditto", "codesign", "spctl", "xattr"}) {
            fs::create_directories(dir / "helpers");
            fs::copy_file(test::helpersFolder() / tool, dir / "helpers" / tool);
        }
        root.writeCertificate(dir / "helpers/trust-anchors.pem");
    }

    // Builds a bundle, seals it if there is a signer, runs `afterSigning` and then zips the
    // result. Because the callback comes after the seal, what it changes is not covered by it;
    // with no signer the callback can apply a seal of its own, such as an ad hoc one. `name` sets
    // the source folder and the zip's name, while the bundle inside is named "Talvermin IDE.app"
    // each time.
    fs::path archive(const std::string& name, const std::optional<test::SigningFiles>& signer,
                     const std::function<void(const fs::path&)>& afterSigning = {}) {
        const auto bundle = test::makeBundle(dir / "src" / name, "Talvermin IDE.app");
        if (signer) test::sealBundle(bundle, *signer);
        if (afterSigning) afterSigning(bundle);
        const auto zip = dir / (name + ".zip");
        test::ZipBuilder().tree(bundle).write(zip);
        return zip;
    }

    // `installer` is read at each call, so a test that moves the installer has to update the field
    // before it asks for a context.
    SystemContext context() {
        return {ToolPaths::inFolder(dir / "helpers"), dir / "apps", dir / "home/Applications", installer};
    }

    TempDir dir;
    test::Identity root, vendor, other;
    fs::path installer;
};

TEST_F(RealExtraction, AcceptsTheVendorsSignedBundle) {
    const auto zip = archive("good", test::writeSigningFiles(dir.path(), "vendor", vendor));
    const auto bundle = MacSystemHelper::extractAndVerifyApp(zip, dir / "work", context());
    EXPECT_EQ(bundle, dir / "work/extracted/Talvermin IDE.app");
    EXPECT_TRUE(fs::is_regular_file(bundle / "Contents/MacOS/talvermin-ide"));
}

TEST_F(RealExtraction, RejectsWhatItMust) {
    const auto vendorFiles = test::writeSigningFiles(dir.path(), "vendor", vendor);
    struct Case {
        std::string name;
        fs::path zip;
        std::string messageStart;
    };
    // The expected text shows which check refuses the bundle. An ad hoc seal passes codesign's
    // verification but carries no team, so it fails the comparison as "unsigned"; a bundle with no
    // seal at all, or one changed after sealing, already fails in codesign. Only the start is
    // compared, because codesign's own words follow it.
    const Case cases[] = {
        {"other team", archive("other", test::writeSigningFiles(dir.path(), "other", other)),
         "Downloaded app signature Team ID (OTHER22) does not match this installer (VENDOR1)."},
        {"ad hoc", archive("adhoc", std::nullopt, [](const fs::path& b) { test::sealBundle(b, std::nullopt); }),
         "Downloaded app signature Team ID (unsigned) does not match this installer (VENDOR1)."},
        {"unsigned", archive("unsigned", std::nullopt), "codesign failed: "},
        {"tampered", archive("tampered", vendorFiles, [](const fs::path& b) { test::writeFile(b / "Contents/MacOS/talvermin-ide", "#!/bin/sh\nrm -rf ~\n"); }),
         "codesign failed: "},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir / "work");
        try {
            MacSystemHelper::extractAndVerifyApp(c.zip, dir / "work", context());
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const InstallerStepError& error) {
            EXPECT_TRUE(std::string(error.what()).starts_with(c.messageStart)) << c.name << ": " << error.what();
        }
    }
    // A plain file under the bundle's name is taken as the bundle, and fails the signature check.
    test::ZipBuilder().file("Talvermin IDE.app", "not a bundle").write(dir / "file.zip");
    fs::remove_all(dir / "work");
    // EXPECT_THROW looks only at the type of the exception. The inner handler checks the message
    // and then throws the same error on, so that the outer check still sees it.
    EXPECT_THROW(
        {
            try {
                MacSystemHelper::extractAndVerifyApp(dir / "file.zip", dir / "work", context());
            } catch (const InstallerStepError& error) {
                EXPECT_TRUE(std::string(error.what()).starts_with("codesign failed: ")) << error.what();
                throw;
            }
        },
        InstallerStepError);
}

// A bundle signed by another team that tries to pass for the vendor's through what codesign -dvv
// prints of it: its folder's name, its identifier, its signer's name. Every value stays on its
// own line, and only the signature's own team is compared.
TEST_F(RealExtraction, ForgedDescriptionsSeeOnlyTheSignaturesTeam) {
    const std::string forged = "TeamIdentifier=VENDOR1";
    struct Case {
        std::string name, folder, identifier, signerName, refusal;
    };
    const std::string mismatch = "Downloaded app signature Team ID (OTHER22) does not match this installer (VENDOR1).";
    // Line breaks on both sides of the forged text would give it a line of its own if a value were
    // printed raw. The forged folder names end in ".app", so they can still be picked as the
    // bundle. The last name is not valid UTF-8 and must already be refused while unpacking.
    const Case cases[] = {
        {"line feed in the folder name", "Other\n" + forged + "\n.app", "", "", mismatch},
        {"carriage return in the folder name", "Other\r" + forged + "\r.app", "", "", mismatch},
        {"escape sequences in the folder name", "Other\x1b]0;owned\x07\x1b[2J\n" + forged + "\n.app", "", "", mismatch},
        {"line feed in the identifier", "Talvermin IDE.app", "com.example\n" + forged, "", mismatch},
        {"carriage return in the identifier", "Talvermin IDE.app", "com.example\r\n" + forged + "\r", "", mismatch},
        {"line feed in the signer's name", "Talvermin IDE.app", "", "Developer\n" + forged, mismatch},
        {"bytes that are not UTF-8 in the folder name", "Other\xE9\n" + forged + "\n.app", "", "", "ditto failed: "},
    };
    int index = 0;
    for (const auto& c : cases) {
        test::CertificateSpec spec;
        // The organizational unit is OTHER22 in every case, so the mention of VENDOR1 comes only
        // from the folder, the identifier or the common name.
        spec.commonName = c.signerName.empty() ? "Developer OTHER22" : c.signerName;
        spec.organizationalUnit = "OTHER22";
        spec.codeSigning = true;
        const auto signer = test::makeIdentity(spec, &root);
        test::BundleSpec bundleSpec;
        if (!c.identifier.empty()) bundleSpec.identifier = c.identifier;
        // A numbered folder for each case, 1 to 7, keeps the bundles, their signing files and the
        // zips apart, and keeps the odd names out of the paths of other cases.
        const auto source = dir / "forged" / std::to_string(++index);
        const auto bundle = test::makeBundle(source, c.folder, bundleSpec);
        test::sealBundle(bundle, test::writeSigningFiles(source, "signer", signer));

        // The description is checked on its own before the extraction. A refusal alone would not
        // prove that values are escaped: two team lines would be refused as well, but as
        // "unsigned" instead of OTHER22.
        const auto described = test::runHelper("codesign", {"-dvv", bundle.string()});
        ASSERT_TRUE(described.exitedWithZero) << c.name << ": " << described.stderrBytes;
        int teamLines = 0;
        std::istringstream lines(described.stderrBytes);
        // A raw line feed in a value would show here in two ways: the rest of the value, such as
        // ".app", would start with none of the known keys, and the forged text would raise
        // `teamLines` to 2. Carriage returns and escape characters do not split lines for getline,
        // so they are searched for separately.
        for (std::string line; std::getline(lines, line);) {
            EXPECT_TRUE(line.starts_with("Executable=") || line.starts_with("Identifier=") || line.starts_with("Format=") ||
                        line.starts_with("Authority=") || line.starts_with("TeamIdentifier="))
                << c.name << ": " << line;
            EXPECT_EQ(line.find_first_of("\r\x1b"), std::string::npos) << c.name << ": " << line;
            teamLines += line.starts_with("TeamIdentifier=");
        }
        EXPECT_EQ(teamLines, 1) << c.name << ": " << described.stderrBytes;
        EXPECT_NE(described.stderrBytes.find("\nTeamIdentifier=OTHER22\n"), std::string::npos) << c.name;

        const auto zip = source / "forged.zip";
        test::ZipBuilder().tree(bundle).write(zip);
        fs::remove_all(dir / "work");
        try {
            MacSystemHelper::extractAndVerifyApp(zip, dir / "work", context());
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const InstallerStepError& error) {
            const std::string message = error.what();
            // The message may quote what the bundle says of itself, so besides giving the right
            // reason it must stay one line of valid UTF-8 without control characters that a
            // terminal would act on. This holds for the ditto failure too.
            EXPECT_TRUE(message.starts_with(c.refusal)) << c.name << ": " << message;
            EXPECT_TRUE(text::isValidUtf8(message)) << c.name << ": " << message;
            EXPECT_EQ(message.find_first_of("\r\n\x1b\x07"), std::string::npos) << c.name << ": " << message;
        }
    }
}

// A signer whose team differs from the vendor's only by white space at its ends is another team:
// what a reader trims away is written escaped.
TEST_F(RealExtraction, ATeamWithBlanksAtItsEndsIsAnotherTeam) {
    // Trimming would turn each of these into VENDOR1. They cover a plain space at either end as
    // well as the no-break, ideographic and em spaces, which trimming of ASCII blanks alone would
    // leave in place.
    for (const std::string team : {"VENDOR1 ", " VENDOR1", "VENDOR1\u00A0", "\u3000VENDOR1\u2003"}) {
        test::CertificateSpec spec;
        spec.commonName = "Developer";
        spec.organizationalUnit = team;
        spec.codeSigning = true;
        const auto signer = test::makeIdentity(spec, &root);
        const auto zip = archive("blanks", test::writeSigningFiles(dir.path(), "blanks", signer));
        fs::remove_all(dir / "work");
        try {
            MacSystemHelper::extractAndVerifyApp(zip, dir / "work", context());
            ADD_FAILURE() << "'" << team << "': accepted as VENDOR1";
        } catch (const InstallerStepError& error) {
            // The signature itself is valid, so the refusal must come from the team comparison.
            // The error must also show a team that differs from VENDOR1, or its message would say
            // that VENDOR1 does not match VENDOR1.
            EXPECT_EQ(error.errorCase(), InstallerStepError::Case::teamIdentifierMismatch) << error.what();
            EXPECT_NE(error.actual(), "VENDOR1") << error.what();
        }
    }
}

// An installer whose own signature cannot be read says why, in codesign's words.
TEST_F(RealExtraction, AnInstallerWithABrokenSignatureSaysWhy) {
    // Only the signature file is spoiled and the seal folder stays, so the installer counts as
    // sealed and not as unsigned. The archive is good, which leaves the installer as the sole
    // cause of the failure.
    test::writeFile(installer / "Contents/_CodeSignature/CodeSignature", "not a signature");
    const auto zip = archive("good", test::writeSigningFiles(dir.path(), "vendor", vendor));
    try {
        MacSystemHelper::extractAndVerifyApp(zip, dir / "work", context());
        ADD_FAILURE() << "accepted";
    } catch (const InstallerStepError& error) {
        // The installer's path appears twice because codesign's own output, quoted in the
        // brackets, begins with it. The full comparison also fixes that the line feed ending that
        // output is not carried into the message.
        EXPECT_EQ(std::string(error.what()), "codesign failed: " + installer.string() +
                                                 ": the signing team of this installer cannot be read (" +
                                                 installer.string() + ": invalid signature (code or signature have been "
                                                 "modified): not a CMS signature)")
            << error.what();
    }
}

// The installer in a folder named in Latin-1 (not UTF-8) and a temporary folder named so too:
// the team is still read, a signed bundle accepted and an ad hoc one refused.
TEST_F(RealExtraction, TheTeamIsPinnedWhateverBytesTheFoldersAreNamedIn) {
    // The byte E9 is a whole letter in Latin-1, but in UTF-8 it opens a longer sequence that never
    // follows here. That makes the path invalid UTF-8, while a description that is not UTF-8 gives
    // no team.
    const auto latin1 = dir / "Caf\xE9";
    fs::create_directories(latin1);
    fs::rename(installer, latin1 / "Installer.app");
    installer = latin1 / "Installer.app";
    const auto work = dir / "Tmp\xE9/work";
    const auto good = archive("good", test::writeSigningFiles(dir.path(), "vendor", vendor));
    EXPECT_NO_THROW(MacSystemHelper::extractAndVerifyApp(good, work, context()));
    // The ad hoc bundle shows that the team was really read. If the odd bytes had made the
    // installer look unsigned, the check would be skipped and this bundle accepted like the good
    // one.
    const auto adhoc = archive("adhoc", std::nullopt, [](const fs::path& b) { test::sealBundle(b, std::nullopt); });
    fs::remove_all(work);
    EXPECT_TRUE(throwsError([&] { MacSystemHelper::extractAndVerifyApp(adhoc, work, context()); },
                            InstallerStepError::teamIdentifierMismatch("VENDOR1", "unsigned")));
}

// What users zip bundles with, as they run it: each writes the same tree its own way (UTF-8
// flag or not, Info-ZIP's Unicode field, folder entries or none, links as links). Names in the
// decomposed form macOS gives archivers must come out as sealed, byte for byte.
TEST_F(RealExtraction, InstallsTheSameTreeWhicheverArchiverZippedIt) {
    const auto staging = dir / "staging";
    const auto bundle = test::makeBundle(staging, "Talvermin IDE.app");
    const auto resources = bundle / "Contents/Resources";
    // The bytes CC 81 are a combining acute accent after a plain "e", the decomposed form. One
    // literal is split before "compose" because a hex escape takes in every hex digit that
    // follows, and the "c" would become part of it.
    for (const char* name : {"Résumé ünïcode.txt", "日本語/説明書.txt", "Ελληνικά.txt", "Русский/файл.txt",
                             "العربية.txt", "עברית.txt", "हिन्दी.txt", "한국어.txt", "🚀 launch.txt",
                             "Cafe\xCC\x81 de\xCC\x81" "compose\xCC\x81.txt", "Re\xCC\x81sume\xCC\x81/notes.txt"}) {
        test::writeFile(resources / name, std::string("content of ") + name + "\n");
    }
    const auto framework = bundle / "Contents/Frameworks/Engine.framework";
    test::writeFile(framework / "Versions/A/Engine", "engine binary");
    fs::permissions(framework / "Versions/A/Engine", fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add);
    test::writeFile(framework / "Versions/A/Resources/Info.plist", "<plist version=\"1.0\"><dict/></plist>\n");
    // The targets are relative, so the links still hold after the bundle is unpacked and installed
    // elsewhere. Engine leads through Versions/Current to Versions/A, which tests a link that
    // passes through another link.
    fs::create_symlink("A", framework / "Versions/Current");
    fs::create_symlink("Versions/Current/Engine", framework / "Engine");
    fs::create_symlink("Versions/Current/Resources", framework / "Resources");
    // Whatever the umask of the test run: folders 0755, files 0644 or 0755.
    for (const auto& entry : fs::recursive_directory_iterator(bundle)) {
        const auto status = entry.symlink_status();
        // Setting permissions follows links, so without this a link would pass its mode on to the
        // file or folder it points to.
        if (fs::is_symlink(status)) continue;
        const bool executable = fs::is_directory(status) || (status.permissions() & fs::perms::owner_exec) != fs::perms::none;
        fs::permissions(entry.path(), executable ? fs::perms(0755) : fs::perms(0644));
    }
    fs::permissions(bundle, fs::perms(0755));
    const auto vendorFiles = test::writeSigningFiles(dir.path(), "vendor", vendor);
    // The framework is sealed first because the outer seal covers what is nested in it. Sealing
    // the framework afterwards would change files that the bundle's seal has already recorded.
    test::sealBundle(framework, vendorFiles);
    test::sealBundle(bundle, vendorFiles);
    // Taken after both seals, so the signature files belong to what the installed app must match.
    const auto source = describeTree(bundle);
    // The AppleDouble files that macOS archivers add beside the bundle.
    test::writeFile(staging / "__MACOSX/._Talvermin IDE.app", std::string("\0\5\26\7", 4) + "attributes");
    // This second companion file lies deep inside the copied folder structure, so leaving out only
    // the top-level "._" file would not be enough.
    test::writeFile(staging / "__MACOSX/Talvermin IDE.app/Contents/Resources/._Résumé ünïcode.txt", "attributes");

    // os.walk lists links to folders under `folders` and does not enter them, so both lists are
    // searched for links. Plain subfolders match neither branch, as they are written when the walk
    // reaches them. ZipFile.write would store a link's target, so a link is written by hand:
    // system 3 is Unix, the mode goes in the upper 16 bits, and the link text is the content.
    const std::string python =
        "import os, stat, sys, zipfile\n"
        "out, *roots = sys.argv[1:]\n"
        "with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:\n"
        "    for root in roots:\n"
        "        for folder, folders, files in os.walk(root):\n"
        "            z.write(folder)\n"
        "            for name in folders + files:\n"
        "                path = os.path.join(folder, name)\n"
        "                if os.path.islink(path):\n"
        "                    info = zipfile.ZipInfo(path)\n"
        "                    info.create_system = 3\n"
        "                    info.external_attr = (stat.S_IFLNK | 0o777) << 16\n"
        "                    z.writestr(info, os.readlink(path))\n"
        "                elif os.path.isfile(path):\n"
        "                    z.write(path)\n";
    // Each command stops just where the output path belongs, so the zip and the two roots can be
    // appended to all of them alike. The options -y and -snl make zip and 7z store links as links
    // instead of the files behind them.
    const std::vector<std::pair<std::string, std::vector<std::string>>> archivers = {
        {"bsdtar", {"/usr/bin/bsdtar", "--format", "zip", "-cf"}},
        {"Info-ZIP zip -ry", {"/usr/bin/zip", "-qry"}},
        {"Python zipfile", {"/usr/bin/python3", "-c", python}},
        {"7z", {"/usr/bin/7z", "a", "-tzip", "-snl", "-bd", "-bso0"}},
    };
    const char* const previousLocale = std::getenv("LC_ALL");
    // The text is copied because a later setenv may invalidate what getenv returned. After that
    // the pointer is used only to tell whether LC_ALL was set at all, so that an unset variable is
    // unset again at the end.
    const std::string savedLocale = previousLocale ? previousLocale : "";
    for (const auto& [archiver, command] : archivers) {
        const auto zip = dir / (archiver + ".zip");
        // Run in the staging folder, in a UTF-8 locale, as a user would.
        std::vector<std::string> arguments{"-C", staging.string(), "LC_ALL=C.UTF-8"};
        arguments.insert(arguments.end(), command.begin(), command.end());
        // The roots are given relative to the staging folder, so "Talvermin IDE.app" is at the top
        // level of the archive and no staging path gets into its names.
        arguments.insert(arguments.end(), {zip.string(), "Talvermin IDE.app", "__MACOSX"});
        const auto made = runAndCollect("/usr/bin/env", arguments, {}, false);
        ASSERT_TRUE(made.exitedWithZero) << archiver << ": " << made.stderrBytes << made.stdoutBytes;

        // The installer's own locale does not matter.
        for (const char* locale : {"C", "C.UTF-8"}) {
            ::setenv("LC_ALL", locale, 1);
            // Each archiver and locale starts from empty folders, so a file left by an earlier
            // round cannot hide one that this archive failed to deliver.
            fs::remove_all(dir / "work");
            fs::remove_all(dir / "apps");
            fs::create_directories(dir / "apps");
            try {
                const auto unpacked = MacSystemHelper::extractAndVerifyApp(zip, dir / "work", context());
                std::vector<std::string> topLevel;
                for (const auto& entry : fs::directory_iterator(dir / "work/extracted")) topLevel.push_back(entry.path().filename());
                // Exactly one item may be left beside the archive's contents, so __MACOSX must be
                // gone after unpacking and not just be passed over when the bundle is looked for.
                EXPECT_EQ(topLevel, std::vector<std::string>{"Talvermin IDE.app"}) << archiver << ", " << locale;
                const auto installed = MacSystemHelper::installAppAtomically(unpacked, context());
                // Beyond what the seals check, this compares the full modes, the link targets and
                // the exact bytes of the names, after both unpacking and installing.
                EXPECT_EQ(describeTree(installed), source) << archiver << ", " << locale;
            } catch (const std::exception& error) {
                ADD_FAILURE() << archiver << ", " << locale << ": " << error.what();
            }
        }
    }
    if (previousLocale) ::setenv("LC_ALL", savedLocale.c_str(), 1);
    else ::unsetenv("LC_ALL");
}

// A correctly signed bundle zipped with permissive modes (umask 000, or a hostile server): the
// seal records only whether a file is executable, so the unpacking itself must not keep them.
TEST_F(RealExtraction, PermissiveModesNeverReachTheInstalledApp) {
    const auto zip = archive("permissive", test::writeSigningFiles(dir.path(), "vendor", vendor), [](const fs::path& b) {
        for (const auto& entry : fs::recursive_directory_iterator(b)) {
            const auto status = entry.symlink_status();
            if (fs::is_directory(status)) fs::permissions(entry.path(), fs::perms(0777));
            else if (fs::is_regular_file(status)) {
                // Keeping the owner's execute bit as it was leaves the seal valid, so the bundle
                // passes verification and the loose modes really reach the installing step.
                const bool executable = (status.permissions() & fs::perms::owner_exec) != fs::perms::none;
                fs::permissions(entry.path(), executable ? fs::perms(0777) : fs::perms(0666));
            }
        }
        // The walk leaves out the bundle folder itself, so it is opened up separately;
        // writableByOthers checks it under the name ".".
        fs::permissions(b, fs::perms(0777));
    });
    const auto unpacked = MacSystemHelper::extractAndVerifyApp(zip, dir / "work", context());
    const auto installed = MacSystemHelper::installAppAtomically(unpacked, context());
    EXPECT_EQ(writableByOthers(installed), std::vector<std::string>{});
    // Only write access for group and others may be lost: 0777 becomes 0755 and 0666 becomes 0644.
    // Checking the exact modes also catches a result that is too strict, such as 0700, which other
    // users could not run.
    EXPECT_EQ(fs::status(installed / "Contents/MacOS/talvermin-ide").permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(installed / "Contents/Resources/readme.txt").permissions(), fs::perms(0644));
}
