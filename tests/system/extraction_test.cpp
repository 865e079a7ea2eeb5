// extractAndVerifyApp: the exact tool calls (against small recording tools) and the whole
// path with the real helper programs on real archives and signatures.
#include <gtest/gtest.h>

#include "bundles.hpp"
#include "certificates.hpp"
#include "expect_error.hpp"
#include "talvermin/system/installer_step_error.hpp"
#include "talvermin/system/system_helper.hpp"
#include "temp_dir.hpp"
#include "zip_builder.hpp"

namespace fs = std::filesystem;
using namespace talvermin;
using test::TempDir;
using test::throwsError;

namespace {

// Tools that append "name arg|arg|...\n" to calls.log. ditto makes the bundle that the test
// names in `made`; codesign -dvv prints TEAM_<bundle file name> from the environment-free
// file teams/<bundle file name>.
class RecordingTools : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"ditto", "codesign", "spctl", "xattr"}) {
            // One write per call, so that calls running side by side do not mix their lines.
            std::string script = "#!/bin/sh\nlog='" + (dir / "calls.log").string() + "'\n"
                                 "line='" + std::string(name) + "'\n"
                                 "for a in \"$@\"; do line=\"$line $a|\"; done\nprintf '%s\\n' \"$line\" >> \"$log\"\n";
            if (std::string(name) == "ditto") {
                script += "mkdir -p \"$3\" && while read -r item; do mkdir -p \"$3/$item\"; done < '" +
                          (dir / "made").string() + "'\n";
            }
            if (std::string(name) == "codesign") {
                script += "if [ \"$1\" = -dvv ]; then f='" + (dir / "teams").string() +
                          "'/$(basename \"$2\"); [ -f \"$f\" ] || exit 1; cat \"$f\" >&2; fi\n";
            }
            test::writeFile(dir / "tools" / name, script);
            fs::permissions(dir / "tools" / name, fs::perms::owner_all);
        }
        fs::create_directories(dir / "teams");
        test::writeFile(dir / "made", "Talvermin IDE.app\n");
    }

    SystemContext context(bool installerBundle) {
        return {ToolPaths::inFolder(dir / "tools"), dir / "apps", dir / "home/Applications",
                installerBundle ? std::optional(dir / "Installer.app") : std::nullopt};
    }
    void team(const std::string& bundleName, const std::string& dvvOutput) {
        test::writeFile(dir / "teams" / bundleName, dvvOutput);
    }
    std::string calls() { return test::readFile(dir / "calls.log"); }

    TempDir dir;
};

} // namespace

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
    team("Talvermin IDE.app", "TeamIdentifier=TEAM1   \n");
    const auto bundle = MacSystemHelper::extractAndVerifyApp(dir / "a.zip", dir / "work", context(true));
    // The assessment runs beside the signature check, so only the set of calls is fixed.
    for (const auto& call : {"codesign -dvv| " + (dir / "Installer.app").string() + "|\n",
                             "codesign --verify| --deep| --strict| " + bundle.string() + "|\n",
                             "codesign -dvv| " + bundle.string() + "|\n",
                             "spctl --assess| --type| execute| --verbose=2| " + bundle.string() + "|\n"}) {
        EXPECT_NE(calls().find(call), std::string::npos) << call << calls();
    }
    EXPECT_TRUE(calls().starts_with("ditto -xk| ")) << calls();
}

TEST_F(RecordingTools, AssessmentFailureIsReportedAfterSignatureAndTeam) {
    team("Installer.app", "TeamIdentifier=TEAM1\n");
    team("Talvermin IDE.app", "TeamIdentifier=TEAM1\n");
    test::writeFile(dir / "tools/spctl", "#!/bin/sh\necho \"$5: rejected\" >&2\nexit 3\n");
    fs::permissions(dir / "tools/spctl", fs::perms::owner_all);
    const auto bundle = dir / "work/extracted/Talvermin IDE.app";
    EXPECT_TRUE(throwsError([&] { MacSystemHelper::extractAndVerifyApp(dir / "a.zip", dir / "work", context(true)); },
                            InstallerStepError::processFailed("spctl", bundle.string() + ": rejected\n")));
    // A bad signature is what is reported, whatever the assessment says.
    test::writeFile(dir / "tools/codesign", "#!/bin/sh\n[ \"$1\" = -dvv ] && { echo TeamIdentifier=TEAM1 >&2; exit 0; }\n"
                                            "echo 'file modified' >&2\nexit 1\n");
    EXPECT_TRUE(throwsError([&] { MacSystemHelper::extractAndVerifyApp(dir / "a.zip", dir / "work", context(true)); },
                            InstallerStepError::processFailed("codesign", "file modified\n")));
}

TEST_F(RecordingTools, TeamMismatches) {
    team("Installer.app", "TeamIdentifier=TEAM1\n");
    // The assessment would fail too, but the team mismatch is what is reported.
    test::writeFile(dir / "tools/spctl", "#!/bin/sh\nexit 3\n");
    fs::permissions(dir / "tools/spctl", fs::perms::owner_all);
    const std::pair<std::string, std::string> cases[] = {
        {"TeamIdentifier=OTHER\n", "OTHER"},
        {"TeamIdentifier=not set\n", "unsigned"},
        {" TeamIdentifier=TEAM1\n", "unsigned"},   // indented: not recognised
        {"teamidentifier=TEAM1\n", "unsigned"},    // other letter case
        {"TeamIdentifier=\nTeamIdentifier=TEAM1x\n", "TEAM1x"},
        {"\xFF\xFETeamIdentifier=TEAM1\n", "unsigned"}, // not UTF-8
    };
    for (const auto& [output, actual] : cases) {
        team("Talvermin IDE.app", output);
        EXPECT_TRUE(throwsError([&] { MacSystemHelper::extractAndVerifyApp(dir / "a.zip", dir / "work", context(true)); },
                                InstallerStepError::teamIdentifierMismatch("TEAM1", actual)))
            << output;
    }
    fs::remove(dir / "teams/Talvermin IDE.app"); // -dvv fails: no team
    EXPECT_TRUE(throwsError([&] { MacSystemHelper::extractAndVerifyApp(dir / "a.zip", dir / "work", context(true)); },
                            InstallerStepError::teamIdentifierMismatch("TEAM1", "unsigned")));
}

TEST_F(RecordingTools, InstallerWithoutReadableTeamSkipsTheTeamCheck) {
    team("Installer.app", "TeamIdentifier=not set\n");
    MacSystemHelper::extractAndVerifyApp(dir / "a.zip", dir / "work", context(true));
    EXPECT_EQ(calls().find("spctl"), std::string::npos);
}

TEST_F(RecordingTools, FindsTheBundle) {
    struct Case {
        std::string made, expected;
    };
    const Case cases[] = {
        {"Other.app\nTalvermin IDE.app\n", "Talvermin IDE.app"},
        {"Readme\nOther.APP\n", "Other.APP"},
        {"folder/Inner.app\n", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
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
        for (const char* tool : {"ditto", "codesign", "spctl", "xattr"}) {
            fs::create_directories(dir / "helpers");
            fs::copy_file(test::helpersFolder() / tool, dir / "helpers" / tool);
        }
        root.writeCertificate(dir / "helpers/trust-anchors.pem");
    }

    fs::path archive(const std::string& name, const std::optional<test::SigningFiles>& signer,
                     const std::function<void(const fs::path&)>& afterSigning = {}) {
        const auto bundle = test::makeBundle(dir / "src" / name, "Talvermin IDE.app");
        if (signer) test::sealBundle(bundle, *signer);
        if (afterSigning) afterSigning(bundle);
        const auto zip = dir / (name + ".zip");
        test::ZipBuilder().tree(bundle).write(zip);
        return zip;
    }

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
