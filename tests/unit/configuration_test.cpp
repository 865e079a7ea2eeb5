/*
 * Checks how the channel and the updates URL are picked from command-line options, an
 * InfoDictionary and built-in defaults, and how they are normalised. Most tests call
 * InstallerConfiguration::load in this process and hand it both sources directly. The MainBundle
 * tests instead copy a small program into a bundle layout on disk, run it as a child and compare
 * its output, because that lookup depends on where the executable lies.
 */
#include <gtest/gtest.h>

#include <plist/plist.h>

#include "child_process.hpp"
#include "expect_error.hpp"
#include "talvermin/manifest/manifest_error.hpp"
#include "talvermin/system/installer_configuration.hpp"
#include "temp_dir.hpp"

using namespace talvermin;
using talvermin::test::TempDir;
using talvermin::test::throwsError;

namespace {

struct Loaded {
    std::string channel, url, display;
};

Loaded load(std::vector<std::string> arguments, const InfoDictionary& info = {}) {
    // InstallerConfiguration::load does not treat the first argument as an option, so a program
    // path goes in front. Without it the first option of each case would be ignored.
    arguments.insert(arguments.begin(), "/path/to/talvermin-installer");
    auto configuration = InstallerConfiguration::load(arguments, info);
    return {configuration.channel, configuration.updatesBaseURL.text(), configuration.displayChannel};
}

} // namespace

TEST(Configuration, SourcesAndNormalisation) {
    const InfoDictionary fromPlist{{"TalverminUpdateChannel", " Beta \n"},
                                   {"TalverminUpdatesBaseURL", "https://plist.example/u/"}};
    struct Case {
        std::vector<std::string> arguments;
        InfoDictionary info;
        std::string channel, url, display;
    };
    // The command line wins over the dictionary, and the dictionary over the defaults. Of a
    // repeated option the last one counts: beta, then beta-2, gives beta-2. Only the exact form
    // "--channel=value" is recognised; a separate value, another case or a single dash is passed
    // over without an error. Trimming also removes Unicode spaces such as U+00A0 and U+2028. The
    // display name raises the first letter, which leaves "2024" unchanged, and the base URL loses
    // its trailing slash.
    const Case cases[] = {
        {{}, {}, "stable", defaultUpdatesBaseURL, "Stable"},
        {{}, fromPlist, "beta", "https://plist.example/u", "Beta"},
        {{"--channel=EDGE", "--updates-url=https://cli.example"}, fromPlist, "edge", "https://cli.example", "Edge"},
        {{"--channel=beta", "--channel=beta-2"}, {}, "beta-2", defaultUpdatesBaseURL, "Beta-2"},
        {{"--updates-url=https://a", "--updates-url=https://b"}, {}, "stable", "https://b", "Stable"},
        {{"--channel=2024"}, {}, "2024", defaultUpdatesBaseURL, "2024"},
        {{"--channel", "beta", "--Channel=beta", "-channel=beta", "x"}, {}, "stable", defaultUpdatesBaseURL, "Stable"},
        {{"--channel=\u00A0StAbLe\u2028"}, {}, "stable", defaultUpdatesBaseURL, "Stable"},
    };
    for (const auto& c : cases) {
        const auto loaded = load(c.arguments, c.info);
        EXPECT_EQ(loaded.channel, c.channel);
        EXPECT_EQ(loaded.url, c.url);
        EXPECT_EQ(loaded.display, c.display);
    }
}

TEST(Configuration, ProgramPathIsNeverAnOption) {
    // Calls InstallerConfiguration::load directly, since the load helper would push the option out
    // of the first position. An empty list must work too, although it has no program path to skip.
    auto configuration = InstallerConfiguration::load({"--channel=beta"}, {});
    EXPECT_EQ(configuration.channel, "stable");
    EXPECT_EQ(InstallerConfiguration::load({}, {}).channel, "stable");
}

TEST(Configuration, Errors) {
    // The channel is quoted after trimming and lowercasing, so " -Beta " is reported as "-beta",
    // while the URL is quoted exactly as given. Lowercasing reaches beyond ASCII, although such
    // letters are then refused. An empty value is an error and does not fall back to the default.
    // When both options are bad, the channel is reported.
    const std::pair<std::vector<std::string>, ManifestError> cases[] = {
        {{"--channel="}, ManifestError::invalidChannel("")},
        {{"--channel= -Beta "}, ManifestError::invalidChannel("-beta")},
        {{"--channel=" + std::string(33, 'a')}, ManifestError::invalidChannel(std::string(33, 'a'))},
        {{"--channel=ÄBC"}, ManifestError::invalidChannel("äbc")},
        {{"--channel=bad channel", "--updates-url=http://x"}, ManifestError::invalidChannel("bad channel")},
        {{"--updates-url= http://x/ "}, ManifestError::invalidBaseURL(" http://x/ ")},
        {{"--updates-url="}, ManifestError::invalidBaseURL("")},
    };
    for (const auto& [givenArguments, expected] : cases) {
        const auto& arguments = givenArguments;
        EXPECT_TRUE(throwsError([&] { load(arguments); }, expected)) << expected.what();
    }
    // A bad value from the dictionary is an error as well; the default does not replace it.
    const InfoDictionary badPlistURL{{"TalverminUpdatesBaseURL", "ftp://x"}};
    EXPECT_TRUE(throwsError([&] { load({}, badPlistURL); }, ManifestError::invalidBaseURL("ftp://x")));
}

// The real lookup: a program copied into X.app/Contents/MacOS reads X.app/Contents/Info.plist.
class MainBundle : public ::testing::Test {
protected:
    // What the probe writes, on standard output and standard error.
    std::string runProbe(const std::filesystem::path& executable) {
        using talvermin::test::Sink;
        // The channel always comes from the command line here, so the URL in the output tells
        // whether the plist was read. Capturing standard error too means that a stray warning
        // would break the exact comparison.
        return talvermin::test::runToEnd(executable, {"--channel=edge"},
                                         {.standardOutput = Sink::pipe(), .standardError = Sink::pipe()})
            .output;
    }

    std::filesystem::path installProbe(const std::filesystem::path& folder) {
        std::filesystem::create_directories(folder);
        const auto target = folder / "configuration-probe";
        // A real copy gives the program a path of its own inside the folder. copy_file throws if
        // the target exists, so a folder can take the probe only once.
        std::filesystem::copy_file(CONFIGURATION_PROBE, target);
        return target;
    }

    // Takes over root and frees it, so callers must not use it afterwards.
    static void writePlist(const std::filesystem::path& path, plist_t root, bool binary) {
        char* data = nullptr;
        uint32_t length = 0;
        binary ? plist_to_bin(root, &data, &length) : plist_to_xml(root, &data, &length);
        // The length is passed explicitly because a binary plist can contain NUL bytes. The buffer
        // was allocated by libplist and is released below.
        talvermin::test::writeFile(path, std::string_view(data, length));
        std::free(data);
        plist_free(root);
    }

    // GoogleTest builds a new fixture for each test, so bundles from one test are not seen by
    // another.
    TempDir dir;
};

TEST_F(MainBundle, ReadsTextValuesFromXmlAndBinaryInfoPlist) {
    // The same dictionary is written in both formats and must give the same output line: channel,
    // URL and display name.
    for (bool binary : {false, true}) {
        const auto bundle = dir / (binary ? "Binary.app" : "Xml.app");
        plist_t root = plist_new_dict();
        plist_dict_set_item(root, "TalverminUpdatesBaseURL", plist_new_string("https://bundle.example/x"));
        plist_dict_set_item(root, "TalverminUpdateChannel", plist_new_uint(7)); // not text: absent
        writePlist(bundle / "Contents/Info.plist", root, binary);
        const auto probe = installProbe(bundle / "Contents/MacOS");
        EXPECT_EQ(runProbe(probe), "edge https://bundle.example/x Edge\n");
    }
}

TEST_F(MainBundle, OutsideABundleOrWithABrokenPlistUsesDefaults) {
    // Three situations must end in this same line: no bundle around the program, a plist that
    // cannot be parsed, and a valid plist whose root is an array instead of a dictionary. None of
    // them may stop the program.
    const std::string defaults = std::string("edge ") + defaultUpdatesBaseURL + " Edge\n";
    EXPECT_EQ(runProbe(installProbe(dir / "plain")), defaults);
    talvermin::test::writeFile(dir / "Broken.app/Contents/Info.plist", "<plist><dict><key>x");
    EXPECT_EQ(runProbe(installProbe(dir / "Broken.app/Contents/MacOS")), defaults);
    talvermin::test::writeFile(dir / "Array.app/Contents/Info.plist",
                                  "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>");
    EXPECT_EQ(runProbe(installProbe(dir / "Array.app/Contents/MacOS")), defaults);
}
