// The installer end to end through its headless front end: a real HTTPS update server on
// loopback, real signed bundles and zips, the real helper programs and real processes. What a
// run does and what it says; cancels and signals are in headless_cancel_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <fcntl.h>
#include <regex>
#include <sstream>
#include <sys/file.h>
#include <thread>

#include "installer_fixture.hpp"
#include "loopback.hpp"
#include "talvermin/system/file_descriptor.hpp"
#include "talvermin/system/file_digest.hpp"
#include "talvermin/system/system_helper.hpp"
#include "talvermin/system/uuid.hpp"
#include "timing.hpp"
#include "tunnel_proxy.hpp"
#include "zip_builder.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace talvermin;
using test::ChildProcess;
using test::Sink;
using test::sha512Base64;

using Headless = test::InstallerFixture;

TEST_F(Headless, InstallsLaunchesAndLeavesNothingBehind) {
    publish("stable");
    test::makeBundle(dir / "Applications", "Talvermin IDE.app"); // an older copy
    const auto result = install("stable");
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(test::readFile(installedApp() / "Contents/Resources/version.txt"), "1.4.0");
    EXPECT_NE(result.output.find("[Install] Launching Talvermin IDE 1.4.0... \u2014 " + installedApp().string()),
              std::string::npos)
        << result.output;
    // The application starts on its own, detached: its line may come a moment after the installer ends.
    const auto launchedBy = std::chrono::steady_clock::now() + 5s;
    const auto launched = [&] {
        return fs::exists(dir / "launched.log") &&
               test::readFile(dir / "launched.log").find("Talvermin IDE 1.0 started") != std::string::npos;
    };
    while (!launched() && std::chrono::steady_clock::now() < launchedBy) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(launched());
    EXPECT_TRUE(workingFolders().empty());
    std::vector<std::string> applications;
    for (const auto& entry : fs::directory_iterator(dir / "Applications")) applications.push_back(entry.path().filename());
    EXPECT_EQ(applications, std::vector<std::string>{"Talvermin IDE.app"}); // no backup left
    for (const auto& line : {"[Check] Checking for the latest stable release... \u2014 " + server.url("/updates"),
                             "[Download] Downloading Talvermin IDE 1.4.0 (" + arch + ")...",
                             "[Verify] Verifying SHA-512 checksum... \u2014 Talvermin-IDE-1.4.0-mac-" + arch + ".zip",
                             std::string("[Verify] Extracting & verifying Apple signature... \u2014 Talvermin IDE 1.4.0"),
                             "[Install] Installing Talvermin IDE 1.4.0... \u2014 " + (dir / "Applications").string()}) {
        EXPECT_NE(result.output.find(line), std::string::npos) << line << "\n" << result.output;
    }
    // It ends on what it did, with the size of the download and the time it all took.
    const std::regex closing("\nInstalled Talvermin IDE 1\\.4\\.0 in " + (dir / "Applications").string() +
                             " \\([0-9]+\\.[0-9] MB in [0-9]+ s\\)\n$");
    EXPECT_TRUE(std::regex_search(result.output, closing)) << result.output;

    // Where the locale is not UTF-8 (or the terminal is dumb), nothing but ASCII is written.
    for (const char* setting : {"LC_ALL=C", "TERM=dumb"}) {
        const auto plain = install("stable", {"--no-launch"}, {setting});
        ASSERT_EQ(plain.status, 0) << setting << "\n" << plain.output;
        EXPECT_TRUE(std::all_of(plain.output.begin(), plain.output.end(), [](char c) { return (c & 0x80) == 0; }))
            << setting << "\n" << plain.output;
        EXPECT_NE(plain.output.find("[Install] Installed Talvermin IDE 1.4.0. - " + installedApp().string()), std::string::npos)
            << setting << "\n" << plain.output;
    }
}

namespace {

struct Failure {
    const char* name;
    std::string channel;
    std::string expected; // the whole line, or its start when it ends in "..."
    std::vector<std::string> environment = {};
};

// {deadPort}: a loopback port where nobody listens.
const Failure failures[] = {
    {"NoManifest", "missing", "Installation failed at Check: Download server returned HTTP 404 for {updates}/missing/latest-mac.yml."},
    {"ManifestNotUtf8", "not-utf8", "Installation failed at Check: Update manifest is missing a version field."},
    {"ManifestWithoutVersion", "no-version", "Installation failed at Check: Update manifest is missing a version field."},
    {"WebPageForAManifest", "web-page", "Installation failed at Check: The update server sent a web page, not an update manifest."},
    {"NoArchiveForThisMac", "no-artifact", "Installation failed at Check: No macOS ({arch}) installer archive was found in the update manifest."},
    {"UnsafeDownloadUrl", "unsafe-url",
     "Installation failed at Check: Unsafe or invalid download URL in manifest: 'http://127.0.0.1:{port}/Talvermin-IDE-1-mac-{arch}.zip'."},
    {"NoChecksum", "no-checksum", "Installation failed at Check: Update manifest entry is missing a SHA-512 checksum."},
    {"UnusableCertificates", "stable", "Installation failed at Check: ...", {"SSL_CERT_FILE={dir}/a-file"}},
    {"ProxyNotReached", "stable",
     "Installation failed at Check: Cannot reach the proxy 127.0.0.1:{deadPort}.\nDetails: Failed to connect to 127.0.0.1 port {deadPort}...",
     {"https_proxy=http://127.0.0.1:{deadPort}", "no_proxy=", "NO_PROXY="}},
    {"TemporaryFolderIsAFile", "stable", "Installation failed at Check: Could not use TMPDIR \"{dir}/a-file\": Not a directory",
     {"TMPDIR={dir}/a-file"}},
    // A missing temporary folder is never made.
    {"TemporaryFolderMissing", "stable", "Installation failed at Check: Could not use TMPDIR \"{dir}/no-tmp\": No such file or directory",
     {"TMPDIR={dir}/no-tmp"}},
    {"ArchiveNotFound", "download-404",
     "Installation failed at Download: Download server returned HTTP 404 for {updates}/download-404/gone/x-mac-{arch}.zip."},
    {"WrongChecksum", "bad-checksum", "Installation failed at Verify: Downloaded file failed SHA-512 integrity verification."},
    {"NoBundleInTheArchive", "no-bundle", "Installation failed at Verify: Talvermin IDE.app was not found inside the downloaded archive."},
    {"TamperedBundle", "tampered", "Installation failed at Verify: codesign failed: ..."},
    {"OtherTeam", "other-team", "Installation failed at Verify: Downloaded app signature Team ID (OTHER22) does not match this installer (VENDOR1)."},
    {"UntrustedRoot", "untrusted-root", "Installation failed at Verify: spctl failed: ..."},
    {"ApplicationsFolderUnderAFile", "stable", "Installation failed at Install: ...",
     {"TALVERMIN_APPLICATIONS_DIR={dir}/a-file/Applications", "TALVERMIN_USER_APPLICATIONS_DIR={dir}/a-file/home/Applications"}},
};

} // namespace

class EachFailure : public Headless, public ::testing::WithParamInterface<Failure> {
protected:
    // Publishes the release of the case's channel; "missing" is never published.
    void publishTheChannel() {
        const auto& channel = GetParam().channel;
        // The vendor's release 1, with the manifest that `manifest` writes.
        auto withManifest = [&](const Manifest& manifest) { publishShared(channel, "1", {}, manifest); };
        if (channel == "not-utf8") withManifest([](auto&, auto&, auto) { return std::string("version: 1\xff\xfe\n"); });
        if (channel == "no-version") {
            withManifest([](auto& zip, auto& sha, auto) { return "files:\n  - url: " + zip + "\n    sha512: " + sha + "\n"; });
        }
        if (channel == "web-page") {
            withManifest([](auto&, auto&, auto) {
                return std::string("\xEF\xBB\xBF\n  <!DOCTYPE html><html><body>Sign in to the hotel Wi-Fi</body></html>\n");
            });
        }
        if (channel == "no-artifact") {
            withManifest([](auto&, auto& sha, auto) { return "version: 1\nfiles:\n  - url: a-mac-ppc.zip\n    sha512: " + sha + "\n"; });
        }
        if (channel == "unsafe-url") {
            withManifest([&](auto& zip, auto& sha, auto) {
                return "version: 1\nfiles:\n  - url: http://127.0.0.1:" + std::to_string(server.port()) + "/" + zip + "\n    sha512: " + sha + "\n";
            });
        }
        if (channel == "no-checksum") withManifest([](auto& zip, auto&, auto) { return "version: 1\nfiles:\n  - url: " + zip + "\n"; });
        if (channel == "download-404") {
            withManifest([](auto&, auto& sha, auto) {
                return "version: 1\nfiles:\n  - url: gone/x-mac-" + std::string(MacSystemHelper::detectHardwareArch()) +
                       ".zip\n    sha512: " + sha + "\n";
            });
        }
        if (channel == "bad-checksum") {
            withManifest([](auto& zip, auto&, auto) { return "version: 1\nfiles:\n  - url: " + zip + "\n    sha512: AAAA\n"; });
        }
        if (channel == "tampered") {
            publishShared(channel, "1", [](const fs::path& b) {
                test::sealBundle(b, suite_->vendorFiles);
                test::writeFile(b / "Contents/Resources/version.txt", "tampered");
            });
        }
        if (channel == "other-team") {
            publishShared(channel, "1", [](const fs::path& b) {
                test::sealBundle(b, test::writeSigningFiles(b.parent_path(), "other", suite_->otherTeam));
            });
        }
        if (channel == "untrusted-root") {
            publishShared(channel, "1", [](const fs::path& b) {
                test::sealBundle(b, test::writeSigningFiles(b.parent_path(), "stranger", suite_->strangerVendor));
            });
        }
        // An archive without the bundle.
        if (channel == "no-bundle") {
            const auto noBundle = dir / "www/no-bundle" / ("x-mac-" + arch + ".zip");
            fs::create_directories(noBundle.parent_path());
            test::ZipBuilder().file("README.txt", "nothing here").write(noBundle);
            test::writeFile(noBundle.parent_path() / "latest-mac.yml",
                            "version: 1\nfiles:\n  - url: x-mac-" + arch + ".zip\n    sha512: " + sha512Base64(noBundle) + "\n");
        }
        if (channel == "stable") publishShared(channel);
    }
};

// Each failure is reported at its stage in its own words, and leaves neither a working folder nor
// an application behind.
TEST_P(EachFailure, IsReportedAtItsStage) {
    const auto& c = GetParam();
    publishTheChannel();
    test::writeFile(dir / "a-file", "in the way");
    const std::vector<std::pair<std::string, std::string>> deadPort{{"deadPort", std::to_string(test::closedLoopbackPort())}};
    const auto expectedText = expand(c.expected, deadPort);
    const auto result = install(c.channel, {}, expand(c.environment, deadPort));
    EXPECT_EQ(result.status, 1) << c.channel << "\n" << result.output;
    const bool prefix = expectedText.ends_with("...");
    const auto expected = prefix ? expectedText.substr(0, expectedText.size() - 3) : expectedText + "\n";
    EXPECT_NE(result.output.find(expected), std::string::npos) << expectedText << "\n" << result.output;
    EXPECT_TRUE(workingFolders().empty()) << c.channel;
    EXPECT_FALSE(fs::exists(installedApp())) << c.channel;
    EXPECT_FALSE(fs::exists(dir / "no-tmp"));
}

INSTANTIATE_TEST_SUITE_P(Headless, EachFailure, ::testing::ValuesIn(failures), test::byRowName);

// Text from outside (the manifest's version, a name inside the archive) reaches the terminal with
// its control characters escaped: it can neither act on the terminal nor pass for a line of ours.
TEST_F(Headless, OutsideTextReachesTheTerminalEscaped) {
    const std::string hostile = "\x1b]0;owned\x07\x1b[2J\xC2\x9B" "31m\r[Install] Installed Talvermin IDE 9.9.";
    publish("hostile", "1", [&](const fs::path& bundle) {
        test::sealBundle(bundle, suite_->vendorFiles);
        // Two entries of one name: the unpacking fails and says which.
        const std::string name = "Talvermin IDE.app/" + hostile + "\n" + hostile;
        test::ZipBuilder().tree(bundle).file(name, "a").file(name, "b").write(dir / "hostile.zip");
    }, [&](auto& zip, auto&, auto) {
        fs::copy_file(dir / "hostile.zip", dir / "www/hostile" / zip, fs::copy_options::overwrite_existing);
        return "version: 1.4.0" + hostile + "\nfiles:\n  - url: " + zip + "\n    sha512: " +
               sha512Base64(dir / "www/hostile" / zip) + "\n";
    });
    const auto result = install("hostile");
    EXPECT_EQ(result.status, 1) << result.output;
    EXPECT_NE(result.output.find("Installation failed at Verify: ditto failed: "), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("Talvermin IDE 1.4.0\\x1B]0;owned\\x07\\x1B[2J\\xC2\\x9B31m ("), std::string::npos)
        << result.output;
    for (const unsigned char c : result.output) {
        EXPECT_TRUE(c == '\n' || (c >= 0x20 && c != 0x7F)) << "control character " << int(c) << " in\n" << result.output;
    }
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) EXPECT_FALSE(line.starts_with("[Install]")) << line;
}

// Under a umask that lets everyone write, what the installer makes is still its owner's alone.
TEST_F(Headless, UnderAPermissiveUmaskNothingMadeIsWritableByOthers) {
    publish("stable");
    fs::remove_all(dir / "Applications"); // the user's own folder is made, and its parent
    auto all = arguments("stable", {"--no-launch"});
    all.insert(all.begin(), {"-c", "umask 000 && exec \"$0\" \"$@\"", suite_->installer.string()});
    auto env = environment();
    env.push_back("XDG_STATE_HOME=" + (dir / "xdg/state").string()); // the log's folders are made too
    const auto result = startInstaller(all, env, "/bin/sh").finish();
    ASSERT_EQ(result.status, 0) << result.output;
    for (const auto& folder : {dir / "home", dir / "home/Applications"}) {
        EXPECT_EQ(fs::symlink_status(folder).permissions(), fs::perms(0755)) << folder;
    }
    for (const auto& folder : {dir / "xdg", dir / "xdg/state", dir / "xdg/state/talvermin-ide-installer"}) {
        EXPECT_EQ(fs::symlink_status(folder).permissions(), fs::perms(0700)) << folder;
    }
    for (const auto& entry : fs::recursive_directory_iterator(dir / "home")) {
        const auto status = entry.symlink_status();
        if (fs::is_symlink(status)) continue;
        EXPECT_EQ(status.permissions() & (fs::perms::group_write | fs::perms::others_write), fs::perms::none) << entry.path();
    }
}

namespace {

// {missing}: a server that answers 404 to everything; {dead}: a loopback port where nobody
// listens; {proxy}: a real proxy's port.
struct Credentials {
    const char* name;
    std::string updatesURL;
    std::string channel;
    std::vector<std::string> environment;
    int status;
    std::vector<std::string> lines;
    std::string logged; // what the support log says of the run
    bool reachesMissing = false; // {missing} is asked, and given the credentials
    bool throughProxy = false;
};

const Credentials credentials[] = {
    {"InTheUpdatesUrl", "https://user:Secret1@{missing}/updates", "stable", {}, 1,
     {"[Check] Checking for the latest stable release... \u2014 https://{missing}/updates",
      "Installation failed at Check: Download server returned HTTP 404 for https://{missing}/updates/stable/latest-mac.yml."},
     "Download server returned HTTP 404", true},
    // Through a real proxy whose password holds an '@', as it must be written (encoded).
    {"ThroughAProxyWithAPassword", "https://user:Secret1@{missing}/updates", "stable",
     {"https_proxy=http://installer:pa%40Secret2@127.0.0.1:{proxy}", "no_proxy=", "NO_PROXY="}, 1,
     {"Installation failed at Check: Download server returned HTTP 404 for https://{missing}/updates/stable/latest-mac.yml."},
     "Download server returned HTTP 404", true, true},
    {"ProxyNotReached", "https://user:Secret1@{missing}/updates", "stable",
     {"https_proxy=http://installer:pa%40Secret2@{dead}", "no_proxy=", "NO_PROXY="}, 1,
     {"Installation failed at Check: Cannot reach the proxy {dead}.", "Details: Failed to connect to "},
     "Cannot reach the proxy {dead}."},
    // An '@' left bare: libcurl refuses the setting, which is said without a piece of it.
    {"ProxySettingWithABareAt", "https://user:Secret1@{missing}/updates", "stable",
     {"https_proxy=http://installer:pa@Secret2@{dead}", "no_proxy=", "NO_PROXY="}, 1,
     {"Installation failed at Check: The proxy setting in the environment is not valid or not supported.",
      "Details: Unsupported proxy syntax in 'http://{dead}'"},
     "The proxy setting in the environment is not valid or not supported."},
    {"OnAFailedDownload", "https://user:Secret3@127.0.0.1:{port}/updates", "download-404", {}, 1,
     {"Installation failed at Download: Download server returned HTTP 404 for https://127.0.0.1:{port}"
      "/updates/download-404/gone/x-mac-{arch}.zip."},
     "Download server returned HTTP 404"},
    {"InAPlainHttpUrl", "http://user:pa@Secret4@127.0.0.1:{port}/updates", "stable", {}, 2,
     {"Invalid Installer Configuration: Updates URL must be a valid HTTPS URL (got 'http://127.0.0.1:{port}/updates')."},
     "Invalid Installer Configuration: Updates URL must be a valid HTTPS URL"},
};

} // namespace

class CredentialsAreNeverShown : public Headless, public ::testing::WithParamInterface<Credentials> {};

// Credentials in the updates URL and in the proxy setting are sent as before and never shown:
// not in the Check line, not in a failure, not in libcurl's details, on neither output.
TEST_P(CredentialsAreNeverShown, OnEitherOutputNorInTheLog) {
    const auto& c = GetParam();
    if (c.channel == "download-404") {
        publishShared(c.channel, "1", {}, [&](auto&, auto& sha, auto) {
            return "version: 1\nfiles:\n  - url: gone/x-mac-" + arch + ".zip\n    sha512: " + sha + "\n";
        });
    }
    // A server that answers 404 to everything, and a proxy in front of it.
    std::mutex mutex;
    std::vector<std::string> authorizations;
    test::HttpsServer missing(suite_->tlsServer);
    missing.routes().Get(".*", [&](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(mutex);
        authorizations.push_back(request.get_header_value("Authorization"));
        response.status = 404;
    });
    missing.start();
    test::TunnelProxy proxy(test::TunnelProxy::Protocol::httpConnect, {});
    const auto missingAt = "127.0.0.1:" + std::to_string(missing.port());
    const std::vector<std::pair<std::string, std::string>> peers{
        {"missing", missingAt},
        {"dead", "127.0.0.1:" + std::to_string(test::closedLoopbackPort())},
        {"proxy", std::to_string(proxy.port())}};

    auto env = environment();
    for (const auto& change : expand(c.environment, peers)) env.push_back(change);
    const auto updatesURL = expand(c.updatesURL, peers);
    ChildProcess installer(suite_->installer, {"--headless", "--channel=" + c.channel, "--updates-url=" + updatesURL},
                           {.environment = env, .standardOutput = Sink::pipe(), .standardError = Sink::pipe()});
    const auto result = installer.finish();
    EXPECT_EQ(result.status, c.status) << updatesURL << "\n" << result.output;
    for (const auto& line : expand(c.lines, peers)) {
        EXPECT_NE(result.output.find(line), std::string::npos) << line << "\n" << result.output;
    }
    EXPECT_EQ(result.output.find("Secret"), std::string::npos) << result.output;
    // Nor in the support log, which holds the run.
    const auto log = test::readFile(logFile());
    EXPECT_NE(log.find(expand(c.logged, peers)), std::string::npos) << log;
    EXPECT_EQ(log.find("Secret"), std::string::npos) << log;
    // The server was given the credentials, through the proxy too; the proxy saw only it.
    const std::string given = "user:Secret1";
    const auto basic = "Basic " + toBase64(std::vector<unsigned char>(given.begin(), given.end()));
    missing.stop();
    {
        std::lock_guard lock(mutex); // the server's threads wrote it
        EXPECT_EQ(authorizations, std::vector<std::string>(c.reachesMissing ? 1 : 0, basic));
    }
    EXPECT_EQ(proxy.targets(), c.throughProxy ? std::vector<std::string>{missingAt} : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Headless, CredentialsAreNeverShown, ::testing::ValuesIn(credentials), test::byRowName);

// Each run adds what it did to the support log, which keeps the last five runs and is its
// user's alone; a failure names it.
TEST_F(Headless, TheSupportLogTellsWhatEachRunDid) {
    publish("stable");
    const auto installed = install("stable", {"--no-launch"});
    ASSERT_EQ(installed.status, 0) << installed.output;
    auto log = test::readFile(logFile());
    EXPECT_EQ(fs::status(logFile()).permissions(), fs::perms(0600));
    EXPECT_EQ(fs::status(logFile().parent_path()).permissions(), fs::perms(0700));
    const auto zip = "Talvermin-IDE-1.4.0-mac-" + arch + ".zip";
    const auto size = std::to_string(fs::file_size(dir / "www/stable" / zip));
    for (const auto& line : {"--headless --channel=stable --updates-url=" + server.url("/updates") + " --no-launch",
                             "[Check] Checking for the latest stable release... \u2014 " + server.url("/updates"),
                             "[Download] Talvermin IDE 1.4.0 (" + arch + "): " + zip + ", " + size + " bytes",
                             "downloaded " + size + " of " + size + " bytes in ", std::string("[Verify] Verifying SHA-512 checksum..."),
                             "installed Talvermin IDE 1.4.0 at " + installedApp().string(), std::string("ended: installed"),
                             std::string("exit status 0")}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }

    // A failure: its message, the helper's whole report, and where the log is.
    publish("tampered", "1", [](const fs::path& b) {
        test::sealBundle(b, suite_->vendorFiles);
        test::writeFile(b / "Contents/Resources/version.txt", "tampered");
    });
    const auto failed = install("tampered");
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.output.find("\nLog: " + logFile().string() + "\n"), std::string::npos) << failed.output;
    log = test::readFile(logFile());
    EXPECT_NE(log.find("failed: codesign failed: "), std::string::npos) << log;
    EXPECT_NE(log.find("codesign said:"), std::string::npos) << log;
    EXPECT_NE(log.find("exit status 1"), std::string::npos) << log;

    // Only the last five runs stay.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(install("Not Valid!").status, 2);
    log = test::readFile(logFile());
    std::size_t runs = 0;
    for (std::size_t at = 0; (at = log.find("\n=== ", at)) != std::string::npos; ++at) ++runs;
    EXPECT_EQ(runs + (log.starts_with("=== ") ? 1 : 0), 5u) << log;
    EXPECT_EQ(log.find("ended: installed"), std::string::npos) << log; // the first runs have gone
    EXPECT_NE(log.find("Invalid Installer Configuration: Invalid update channel 'not valid!'."), std::string::npos) << log;

    // Runs that overlap share the log: the one that began first keeps every line it writes.
    publishSlowly();
    auto slow = startInstaller(arguments("slow", {"--no-launch"}), environment());
    ASSERT_TRUE(slow.waitFor("[Download] Downloading")) << slow.finish().output;
    EXPECT_EQ(install("Not Valid!").status, 2);
    const auto slowEnd = slow.finish();
    ASSERT_EQ(slowEnd.status, 0) << slowEnd.output;
    log = test::readFile(logFile());
    for (const auto& line : {"ended: installed", "exit status 0"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
}

namespace {

struct ServerManner {
    const char* name;
    std::string channel;
    std::string updatesPath; // on the update server
};

const ServerManner serverManners[] = {
    {"StartingWithAByteOrderMark", "bom", "/updates"},
    {"CompressedUnasked", "stable", "/compressed"},
};

} // namespace

class ManifestsAsServersSendThem : public Headless, public ::testing::WithParamInterface<ServerManner> {};

// Manifests as real servers send them: starting with a byte-order mark, or compressed unasked
// (the archive too).
TEST_P(ManifestsAsServersSendThem, AreRead) {
    const auto& [name, channel, updates] = GetParam();
    if (channel == "bom") {
        publishShared("bom", "1.4.0", {}, [](auto& zip, auto& sha, auto size) {
            return "\xEF\xBB\xBFversion: 1.4.0\nfiles:\n  - url: " + zip + "\n    sha512: " + sha + "\n    size: " +
                   std::to_string(size) + "\n";
        });
    } else {
        publishShared(channel);
    }
    const auto result = install(channel, {"--updates-url=" + server.url(updates)});
    EXPECT_EQ(result.status, 0) << channel << "\n" << result.output;
    EXPECT_EQ(test::readFile(installedApp() / "Contents/Resources/version.txt"), "1.4.0") << channel;
}

INSTANTIATE_TEST_SUITE_P(Headless, ManifestsAsServersSendThem, ::testing::ValuesIn(serverManners), test::byRowName);

namespace {

struct FullDisk {
    const char* name;
    std::string channel;
    std::string mountedAt; // in the test's folder
    // The space of the small file system, from the size of the channel's zip and of its bundle
    // without the zeros.
    std::uintmax_t (*space)(std::uintmax_t zip, std::uintmax_t bundle);
    std::string expectedStart; // {mounted}: where the small file system is
    std::string reason;
    bool archiveRequested;
};

const FullDisk fullDisks[] = {
    // The manifest's size is weighed against the free space before the archive is asked for.
    {"DownloadOfAKnownSize", "incompressible", "tmp", [](std::uintmax_t zip, std::uintmax_t) { return zip / 2; },
     "Installation failed at Download: Not enough free space in {mounted}: ", " needed, ", false},
    {"DownloadOfAnUnknownSize", "unsized", "tmp", [](std::uintmax_t zip, std::uintmax_t) { return zip / 2; },
     "Installation failed at Download: Could not write ", "No space left on device\n", true},
    // What the archive unpacks to is weighed against the free space before anything is written.
    {"UnpackedBundle", "zeros", "tmp",
     [](std::uintmax_t zip, std::uintmax_t bundle) { return zip + bundle + std::uintmax_t(512 << 10); },
     "Installation failed at Verify: ditto failed: ditto: the archive unpacks to ", " is free on ", true},
    // The applications folder on a file system of its own, too small for the bundle.
    {"ApplicationsFolder", "incompressible", "Applications", [](std::uintmax_t, std::uintmax_t) { return std::uintmax_t(256 << 10); },
     "Installation failed at Install: Not enough free space in {mounted}: ", " needed, ", true},
};

} // namespace

class AFullDiskSaysSo : public Headless, public ::testing::WithParamInterface<FullDisk> {};

// A full disk says so, whether the download or the unpacked bundle does not fit. The working
// folder goes to a small file system of the installer's own (a mount namespace, as root).
TEST_P(AFullDiskSaysSo, WhateverDoesNotFit) {
    const auto probe = runAndCollect("/usr/bin/unshare", {"-m", "/bin/sh", "-c", "mount -t tmpfs -o size=64k tmpfs \"$0\"",
                                                          (dir / "tmp").string()}, {}, false);
    if (!probe.exitedWithZero) GTEST_SKIP() << "needs root and mount namespaces: " << probe.stderrBytes;

    const auto& c = GetParam();
    fs::path releaseBundle;
    if (c.channel == "incompressible") releaseBundle = publishShared("incompressible", "1", withRandomPayload(1 << 20, 2));
    // The same release, with a manifest that gives no size.
    if (c.channel == "unsized") {
        releaseBundle = publishShared("unsized", "1", withRandomPayload(1 << 20, 2),
                                      [](const std::string& zip, const std::string& sha, std::int64_t) {
                                          return "version: 1\nfiles:\n  - url: " + zip + "\n    sha512: " + sha + "\n";
                                      });
    }
    if (c.channel == "zeros") {
        releaseBundle = publishShared("zeros", "1", [](const fs::path& bundle) {
            test::writeFile(bundle / "Contents/Resources/zeros.bin", std::string(8 << 20, '\0'));
            test::sealBundle(bundle, suite_->vendorFiles);
        });
    }
    const auto zipSize = fs::file_size(dir / "www" / c.channel / ("Talvermin-IDE-1-mac-" + arch + ".zip"));
    std::uintmax_t bundleSize = 0; // without the zeros
    for (const auto& entry : fs::recursive_directory_iterator(releaseBundle)) {
        if (entry.is_regular_file() && entry.path().filename() != "zeros.bin") bundleSize += entry.file_size();
    }
    const auto mountedAt = (dir / c.mountedAt).string();
    const auto expectedStart = test::filledIn(c.expectedStart, {{"mounted", mountedAt}});
    const std::regex sizes(R"(: [0-9.]+ MB needed, [0-9.]+ MB available\.\n)");
    std::vector<std::string> command{"-m", "/bin/sh", "-c",
                                     "mount -t tmpfs -o size=" + std::to_string(c.space(zipSize, bundleSize)) +
                                         " tmpfs \"$0\" && exec \"$@\"",
                                     mountedAt, suite_->installer.string()};
    for (const auto& argument : arguments(c.channel)) command.push_back(argument);
    const auto result = startInstaller(command, environment(), "/usr/bin/unshare").finish();
    EXPECT_EQ(result.status, 1) << c.channel << "\n" << result.output;
    const auto line = result.output.substr(std::min(result.output.size(), result.output.find("Installation failed")));
    EXPECT_TRUE(line.starts_with(expectedStart)) << c.channel << "\n" << result.output;
    EXPECT_NE(line.find(c.reason), std::string::npos) << c.channel << "\n" << result.output;
    if (c.reason == " needed, ") {
        EXPECT_TRUE(std::regex_search(line, sizes)) << line;
    }
    EXPECT_EQ(requestsFor(".zip").size(), c.archiveRequested ? 1u : 0u) << c.channel << " " << mountedAt;
    EXPECT_FALSE(fs::exists(installedApp())) << c.channel;
    EXPECT_EQ(workingFolders(), std::vector<std::string>{}) << c.channel;
}

INSTANTIATE_TEST_SUITE_P(Headless, AFullDiskSaysSo, ::testing::ValuesIn(fullDisks), test::byRowName);

// A TMPDIR on a FAT file system is refused before anything is downloaded, in words that name the
// file system. Needs root, loop devices and the kernel's vfat driver; skipped where one is missing.
TEST_F(Headless, AFileSystemWithoutLinksSaysSo) {
    const auto image = dir / "fat.img";
    const auto mounted = (dir / "tmp").string();
    const auto probe = runAndCollect("/bin/sh", {"-c", "truncate -s 8M \"$0\" && mkfs.vfat \"$0\" >/dev/null && "
                                                       "unshare -m sh -c 'mount -o loop \"$0\" \"$1\"' \"$0\" \"$1\"",
                                                 image.string(), mounted}, {}, false);
    if (!probe.exitedWithZero) GTEST_SKIP() << "cannot mount a FAT file system here: " << probe.stderrBytes;
    publish("stable");
    std::vector<std::string> command{"-m", "/bin/sh", "-c", "mount -o loop \"$0\" \"$1\" && shift && exec \"$@\"",
                                     image.string(), mounted, suite_->installer.string()};
    for (const auto& argument : arguments("stable")) command.push_back(argument);
    const auto result = startInstaller(command, environment(), "/usr/bin/unshare").finish();
    EXPECT_EQ(result.status, 1) << result.output;
    EXPECT_NE(result.output.find("Installation failed at Check: TMPDIR " + mounted + " is on a FAT file system, which "
                                 "cannot hold the application's symbolic links and permissions"),
              std::string::npos)
        << result.output;
    EXPECT_TRUE(requestsFor(".zip").empty());
}

// A busy server that asks for a short wait is waited out, for the manifest and for the archive;
// one that asks for a long wait fails the run at once, saying what it asked.
TEST_F(Headless, ABusyServerIsWaitedOut) {
    publish("stable");
    auto busy = install("stable", {"--updates-url=" + server.url("/busy/1")});
    EXPECT_EQ(busy.status, 0) << busy.output;
    EXPECT_NE(busy.output.find("[Check] Server busy, retrying in 1 s\n"), std::string::npos) << busy.output;
    EXPECT_NE(busy.output.find("[Download] Server busy, retrying in 1 s\n"), std::string::npos) << busy.output;
    for (const auto* file : {"latest-mac.yml", ".zip"}) {
        const auto asked = requestsFor(file);
        ASSERT_EQ(asked.size(), 2u) << file;
        EXPECT_GE(asked[1].at - asked[0].at, 1s) << file;
    }
    EXPECT_EQ(test::readFile(installedApp() / "Contents/Resources/version.txt"), "1.4.0");

    const auto url = server.url("/busy/600/stable/latest-mac.yml");
    const auto refused = install("stable", {"--updates-url=" + server.url("/busy/600")});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.output.find("Installation failed at Check: Download server returned HTTP 503 for " + url +
                                  ". The server asks to try again in 600 s.\n"),
              std::string::npos)
        << refused.output;
    EXPECT_LT(refused.took, 5s * test::slowBuildFactor);
}

namespace {

struct CommandLine {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    std::string firstLine;
};

const CommandLine commandLines[] = {
    {"MisspelledOption", {"--chanel=beta"}, 2, "talvermin-installer: unknown option '--chanel=beta' (did you mean '--channel=NAME'?)"},
    {"ChannelAfterASpace", {"--channel", "beta"}, 2, "talvermin-installer: option '--channel' needs its value after '=': --channel=NAME"},
    {"UpdatesUrlAfterASpace", {"--updates-url", "https://example.com"}, 2,
     "talvermin-installer: option '--updates-url' needs its value after '=': --updates-url=URL"},
    {"UnknownOption", {"--verbose"}, 2, "talvermin-installer: unknown option '--verbose'"},
    {"MisspelledFlag", {"--no-lanch"}, 2, "talvermin-installer: unknown option '--no-lanch' (did you mean '--no-launch'?)"},
    {"FlagWithAValue", {"--yes=no"}, 2, "talvermin-installer: option '--yes' takes no value"},
    {"BareArgument", {"beta"}, 2, "talvermin-installer: unexpected argument 'beta'"},
    {"ControlCharacters", {"--chan\x1b[2Jnel=x"}, 2, "talvermin-installer: unknown option '--chan\\x1B[2Jnel=x'"},
    {"Help", {"--help"}, 0, "Usage: talvermin-installer [--headless [--yes] [--no-launch]] [--channel=NAME] [--updates-url=URL]"},
};

} // namespace

class CommandLinesItDoesNotKnow : public Headless, public ::testing::WithParamInterface<CommandLine> {};

// A mistyped option never installs: every argument the terminal front end does not know is
// refused, with the option meant when one is near.
TEST_P(CommandLinesItDoesNotKnow, AreRefused) {
    const auto& c = GetParam();
    auto all = c.arguments;
    all.insert(all.begin(), "--headless");
    const auto result = startInstaller(all, environment()).finish();
    EXPECT_EQ(result.status, c.status) << c.firstLine;
    // --help writes to standard output, which the test does not read.
    if (c.status != 0) {
        EXPECT_EQ(result.output.substr(0, result.output.find('\n')), c.firstLine) << result.output;
    }
    EXPECT_TRUE(workingFolders().empty());
}

INSTANTIATE_TEST_SUITE_P(Headless, CommandLinesItDoesNotKnow, ::testing::ValuesIn(commandLines), test::byRowName);

TEST_F(Headless, InvalidConfiguration) {
    const auto result = install("Not Valid!");
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.output, "Invalid Installer Configuration: Invalid update channel 'not valid!'.\n");

    // The window shows its alert, and says the same on standard error for scripts and logs.
    auto env = environment();
    env.push_back("QT_QPA_PLATFORM=offscreen");
    auto window = startInstaller({"--channel=Not Valid!"}, env);
    EXPECT_TRUE(window.waitFor("Invalid Installer Configuration: Invalid update channel 'not valid!'.\n"));
    ::kill(window.pid(), SIGTERM); // dismisses the alert
    EXPECT_EQ(window.finish().status, 2);
}

// On a terminal, the live line shows the newest figures at each redraw: a burst's last pieces,
// which come within a redraw's interval of its first, are drawn before the next burst, and the
// speed never falls to nothing while bytes keep coming.
TEST_F(Headless, TheLiveLineKeepsUpWithBursts) {
    publish("bursty", "1.4.0", withRandomPayload(1300 << 10, 4));
    const auto zip = "Talvermin-IDE-1.4.0-mac-" + arch + ".zip";
    const auto size = fs::file_size(dir / "www/bursty" / zip);
    test::writeFile(dir / "www/bursty/latest-mac.yml",
                    "version: 1.4.0\nfiles:\n  - url: " + server.url("/bursts/bursty/" + zip) + "\n    sha512: " +
                        sha512Base64(dir / "www/bursty" / zip) + "\n    size: " + std::to_string(size) + "\n");

    const auto result = ChildProcess(suite_->installer, arguments("bursty", {"--no-launch"}),
                                     {.environment = environment(), .terminal = test::TerminalSize{120, 30}})
                            .finish();
    const auto& output = result.output;
    ASSERT_TRUE(result.exitedWithZero()) << output;

    // Each drawing of the live line, in order: its byte count and its speed.
    std::vector<std::string> drawn, rates;
    const std::regex figures(R"(\[Download\] \[[^\]]*\] +[0-9]+%  +([0-9.]+ MB) / [0-9.]+ MB(?: +([0-9.]+ [KM]B/s))?)");
    std::size_t start = 0;
    while (start < output.size()) {
        const auto end = output.find_first_of("\r\n", start);
        const auto piece = output.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (std::smatch match; std::regex_search(piece, match, figures)) {
            drawn.push_back(match[1]);
            rates.push_back(match[2]);
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    ASSERT_FALSE(drawn.empty()) << output;
    for (std::size_t ending = 256 << 10; ending < size; ending += 256 << 10) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(ending) / (1 << 20));
        EXPECT_NE(std::find(drawn.begin(), drawn.end(), text), drawn.end()) << text << " never drawn:\n" << output;
    }
    // From the second burst on, there is always a speed, and it is never nothing.
    for (std::size_t i = 0; i < drawn.size(); ++i) {
        if (std::stod(drawn[i]) < 0.3) continue;
        EXPECT_FALSE(rates[i].empty() || rates[i].starts_with("0 ")) << drawn[i] << ": '" << rates[i] << "'";
    }
}

// The working folders that killed runs left are removed by the next run; one whose run is still
// going (it holds the folder's lock) and the user's own items are not.
TEST_F(Headless, WorkingFoldersOfKilledRunsAreRemovedByTheNextRun) {
    publish("stable");
    const std::string prefix = "talvermin-ide-installer-";
    const auto killed = dir / "tmp" / (prefix + randomUUIDString());
    test::writeFile(killed / "Talvermin-IDE-1.4.0-mac.zip", std::string(1 << 20, 'z'));
    test::writeFile(killed / "extracted/Talvermin IDE.app/Contents/Info.plist", "<plist/>");
    const auto going = dir / "tmp" / (prefix + randomUUIDString());
    fs::create_directories(going / "extracted");
    const FileDescriptor goingLock(::open(going.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(::flock(goingLock.get(), LOCK_EX), 0);
    auto lowered = randomUUIDString();
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char ch) { return std::tolower(ch); });
    const std::vector<fs::path> usersOwn = {dir / "tmp" / (prefix + "notes"), dir / "tmp" / (prefix + lowered)};
    for (const auto& folder : usersOwn) test::writeFile(folder / "keep.txt", "mine");
    const auto aFile = dir / "tmp" / (prefix + randomUUIDString());
    test::writeFile(aFile, "mine");

    const auto result = install("stable", {"--no-launch"});
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_FALSE(fs::exists(killed));
    EXPECT_TRUE(fs::exists(going / "extracted"));
    for (const auto& folder : usersOwn) EXPECT_EQ(test::readFile(folder / "keep.txt"), "mine") << folder;
    EXPECT_EQ(test::readFile(aFile), "mine");
}

// The launched application starts with no signal blocked or ignored, although the installer
// blocks the ones that cancel it: otherwise the next update could never close it politely.
TEST_F(Headless, TheLaunchedApplicationStartsWithCleanSignals) {
    publish("probe", "1.5", [](const fs::path& bundle) {
        fs::copy_file(SIGNAL_PROBE, bundle / "Contents/MacOS/talvermin-ide", fs::copy_options::overwrite_existing);
        test::sealBundle(bundle, suite_->vendorFiles);
    });
    const auto report = dir / "signals.txt";
    const auto result = install("probe", {}, {"TALVERMIN_SIGNAL_PROBE_OUT=" + report.string()});
    ASSERT_EQ(result.status, 0) << result.output;
    for (int i = 0; i < 250 && !fs::exists(report); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(test::readFile(report), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST_F(Headless, RunningCopyIsClosedWithYesAndKeptWithout) {
    publish("stable");
    // The running copy is the old installed application.
    const auto old = test::makeBundle(dir / "Applications", "Talvermin IDE.app");
    fs::copy_file(FAKE_APP, old / "Contents/MacOS/talvermin-ide", fs::copy_options::overwrite_existing);
    {
        auto declined = startInstalledApp({});
        const auto result = install("stable");
        EXPECT_EQ(result.status, 3) << result.output;
        // Each copy is named, with where it runs from: the user knows which would be closed.
        EXPECT_NE(result.output.find("Talvermin IDE is currently running (PID " + std::to_string(declined.pid()) + " at " +
                                     installedApp().string() + "); not closing it without --yes."),
                  std::string::npos)
            << result.output;
        EXPECT_TRUE(declined.running()); // still running
        EXPECT_FALSE(fs::exists(installedApp() / "Contents/Resources/version.txt")); // old copy kept
        EXPECT_TRUE(workingFolders().empty());
    } // killed and reaped

    auto closed = startInstalledApp({});
    const auto result = install("stable", {"--yes"});
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("[Install] Closing running Talvermin IDE..."), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("(PID " + std::to_string(closed.pid()) + " at " + installedApp().string() + "); closing it (--yes)."),
              std::string::npos)
        << result.output;
    for (int i = 0; i < 50 && closed.running(); ++i) std::this_thread::sleep_for(100ms);
    const bool ended = !closed.running();
    EXPECT_TRUE(ended) << "the running copy was not closed";
    if (ended) {
        EXPECT_EQ(closed.finish().signal, SIGTERM);
    }
    EXPECT_EQ(test::readFile(installedApp() / "Contents/Resources/version.txt"), "1.4.0");
}
