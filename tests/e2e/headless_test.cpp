// The installer end to end through its headless front end: a real HTTPS update server on
// loopback, real signed bundles and zips, the real helper programs and real processes.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <random>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>

#include "bundles.hpp"
#include "certificates.hpp"
#include "https_server.hpp"
#include "loopback.hpp"
#include "talvermin/pipeline/install_session.hpp"
#include "talvermin/system/file_descriptor.hpp"
#include "talvermin/system/file_digest.hpp"
#include "talvermin/system/system_helper.hpp"
#include "talvermin/system/uuid.hpp"
#include "temp_dir.hpp"
#include "timing.hpp"
#include "tunnel_proxy.hpp"
#include "zip_builder.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace talvermin;
using test::TempDir;

namespace {

struct Finished {
    int status = -1;
    std::string output; // standard error
    std::chrono::steady_clock::duration took{};
};

std::string sha512Base64(const fs::path& file) { return toBase64(fileDigest(file, DigestAlgorithm::sha512)); }

// This process's environment with `changes` ("NAME=value") in place of the variables they name
// (CI machines set SSL_CERT_FILE, say).
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& changes) {
    std::vector<std::string> merged;
    for (char** e = environ; *e; ++e) merged.emplace_back(*e);
    for (const auto& entry : changes) {
        const auto name = entry.substr(0, entry.find('=') + 1);
        std::erase_if(merged, [&](const std::string& v) { return v.starts_with(name); });
        merged.push_back(entry);
    }
    return merged;
}

// The argument and environment vectors that exec takes, for `executable` with `arguments` and
// this process's environment changed by `environment`.
struct ExecVectors {
    std::vector<std::string> argumentText, environmentText;
    std::vector<char*> argv, envp;

    ExecVectors(const fs::path& executable, const std::vector<std::string>& arguments,
                const std::vector<std::string>& environment)
        : argumentText{executable.string()}, environmentText(mergedEnvironment(environment)) {
        argumentText.insert(argumentText.end(), arguments.begin(), arguments.end());
        for (auto& a : argumentText) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : environmentText) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
};

// A running installer process whose standard error the test reads as it comes.
class InstallerProcess {
public:
    // Standard error comes to the test through a pipe, or goes to the file `standardError`;
    // with `standardOutputToo`, standard output comes through the same pipe.
    InstallerProcess(const fs::path& executable, const std::vector<std::string>& arguments,
                     const std::vector<std::string>& environment, const char* standardError = nullptr,
                     bool standardOutputToo = false) {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        if (standardError != nullptr) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, standardError, O_WRONLY, 0);
        else posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
        if (standardOutputToo) posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        ExecVectors vectors(executable, arguments, environment);
        start_ = std::chrono::steady_clock::now();
        EXPECT_EQ(::posix_spawn(&pid_, vectors.argv[0], &actions, nullptr, vectors.argv.data(), vectors.envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        errors_ = fds[0];
        if (standardError != nullptr) closeOutput();
    }
    ~InstallerProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (errors_ >= 0) ::close(errors_);
    }

    pid_t pid() const { return pid_; }

    // The reader goes away, as `| head -3` does once it has its lines.
    void closeOutput() {
        ::close(errors_);
        errors_ = -1;
    }

    // Reads standard error until `text` appears (true) or the stream ends (false).
    bool waitFor(const std::string& text, std::chrono::seconds limit = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (output_.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline || !readSome(100)) return false;
        }
        return true;
    }

    Finished finish() {
        while (readSome(1000)) {
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), output_,
                std::chrono::steady_clock::now() - start_};
    }

private:
    bool readSome(int timeoutMs) {
        if (errors_ < 0) return false;
        pollfd entry{errors_, POLLIN, 0};
        if (::poll(&entry, 1, timeoutMs) <= 0) return true;
        char buffer[4096];
        const ssize_t count = ::read(errors_, buffer, sizeof buffer);
        if (count <= 0) return false;
        output_.append(buffer, static_cast<std::size_t>(count));
        return true;
    }

    pid_t pid_ = -1;
    int errors_ = -1;
    std::string output_;
    std::chrono::steady_clock::time_point start_;
};

} // namespace

class Headless : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto& s = *new Suite;
        suite_ = &s;
        s.tlsRoot = test::makeIdentity(test::certificateAuthority("TLS Root"));
        s.tlsServer = test::makeIdentity(test::loopbackServer(), &s.tlsRoot);
        s.codeRoot = test::makeIdentity(test::certificateAuthority("Code Root"));
        auto signer = [](const std::string& team, const test::Identity& issuer) {
            test::CertificateSpec spec;
            spec.commonName = "Developer " + team;
            spec.organizationalUnit = team;
            spec.codeSigning = true;
            return test::makeIdentity(spec, &issuer);
        };
        s.vendor = signer("VENDOR1", s.codeRoot);
        s.otherTeam = signer("OTHER22", s.codeRoot);
        s.strangerRoot = test::makeIdentity(test::certificateAuthority("Stranger Root"));
        s.strangerVendor = signer("VENDOR1", s.strangerRoot);
        s.tlsRoot.writeCertificate(s.dir / "tls-root.pem");
        s.vendorFiles = test::writeSigningFiles(s.dir.path(), "vendor", s.vendor);

        // The installer bundle, signed by the vendor, trusting the vendor's root.
        const auto contents = s.dir / "Talvermin IDE Installer.app/Contents";
        fs::create_directories(contents / "MacOS");
        fs::create_directories(contents / "Helpers");
        test::writeFile(contents / "Info.plist",
                        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
                        "<string>com.talvermin.installer</string><key>CFBundleExecutable</key>"
                        "<string>talvermin-installer</string></dict></plist>");
        fs::copy_file(INSTALLER, contents / "MacOS/talvermin-installer");
        fs::copy_file(PAUSED_INSTALLER, contents / "MacOS/paused-installer");
        for (const char* tool : {"ditto", "codesign", "spctl", "xattr"}) {
            fs::copy_file(test::helpersFolder() / tool, contents / "Helpers" / tool);
        }
        s.codeRoot.writeCertificate(contents / "Helpers/trust-anchors.pem");
        test::sealBundle(s.dir / "Talvermin IDE Installer.app", s.vendorFiles);
        s.installer = contents / "MacOS/talvermin-installer";
        s.pausedInstaller = contents / "MacOS/paused-installer";
    }
    static void TearDownTestSuite() { delete suite_; }

    void SetUp() override {
        // The copies these tests start carry this process's own bundle identifier, and their
        // installs look for that one only: a Talvermin IDE running elsewhere is never seen.
        fs::create_directories(dir / "www");
        ASSERT_TRUE(server.routes().set_mount_point("/updates", (dir / "www").string()));
        server.routes().Get(R"(/slow/(.*))", [this](const httplib::Request& request, httplib::Response& response) {
            const auto file = dir / "www" / request.matches[1].str();
            const auto body = std::make_shared<std::string>(test::readFile(file));
            response.set_content_provider(body->size(), "application/zip",
                                          [this, body](size_t offset, size_t, httplib::DataSink& sink) {
                                              std::this_thread::sleep_for(50ms);
                                              if (stopping) return false;
                                              return sink.write(body->data() + offset, std::min<size_t>(16384, body->size() - offset));
                                          });
        });
        // The published files, each answered the first time with 503 and "Retry-After: {seconds}".
        server.routes().Get(R"(/busy/(\d+)/(.*))", [this](const httplib::Request& request, httplib::Response& response) {
            bool first = false;
            {
                std::lock_guard lock(requestsMutex);
                first = busyAnswered.insert(request.path).second;
            }
            if (first) {
                response.status = 503;
                response.set_header("Retry-After", request.matches[1].str());
                return;
            }
            response.set_content(test::readFile(dir / "www" / request.matches[2].str()), "application/octet-stream");
        });
        // The published files in bursts: 256 KiB a second, each burst in four pieces 20 ms apart.
        server.routes().Get(R"(/bursts/(.*))", [this](const httplib::Request& request, httplib::Response& response) {
            const auto body = std::make_shared<std::string>(test::readFile(dir / "www" / request.matches[1].str()));
            response.set_content_provider(body->size(), "application/zip",
                                          [this, body](size_t offset, size_t, httplib::DataSink& sink) {
                                              constexpr std::size_t burst = 256 << 10, piece = burst / 4;
                                              std::this_thread::sleep_for(offset > 0 && offset % burst == 0 ? 940ms : 20ms);
                                              if (stopping) return false;
                                              return sink.write(body->data() + offset, std::min(piece, body->size() - offset));
                                          });
        });
        // The published files again, compressed whether the client asked for it or not.
        server.routes().Get(R"(/compressed/(.*))", [this](const httplib::Request& request, httplib::Response& response) {
            response.set_header("Content-Encoding", "gzip");
            response.set_content(test::gzipCompressed(test::readFile(dir / "www" / request.matches[1].str())),
                                 "application/octet-stream");
        });
        server.routes().set_logger([this](const httplib::Request& request, const httplib::Response&) {
            std::lock_guard lock(requestsMutex);
            requests.push_back({request.path, std::chrono::steady_clock::now()});
        });
        server.start();
        fs::create_directories(dir / "tmp");
        fs::create_directories(dir / "Applications");
    }
    void TearDown() override {
        stopping = true;
        server.stop();
    }

    // Publishes a release on `channel`: the bundle made by `prepare` (signed by the vendor unless
    // it signs itself), its zip, and a manifest made by `manifest` from the zip's name and digest.
    void publish(const std::string& channel, const std::string& version = "1.4.0",
                 std::function<void(const fs::path&)> prepare = {},
                 std::function<std::string(const std::string& zip, const std::string& sha, std::int64_t size)> manifest = {}) {
        const auto source = dir / "src" / channel;
        test::BundleSpec spec;
        const auto bundle = test::makeBundle(source, "Talvermin IDE.app", spec);
        fs::copy_file(DEMO_APP, bundle / "Contents/MacOS/talvermin-ide", fs::copy_options::overwrite_existing);
        test::writeFile(bundle / "Contents/Resources/version.txt", version);
        if (prepare) prepare(bundle);
        else test::sealBundle(bundle, suite_->vendorFiles);
        const auto folder = dir / "www" / channel;
        fs::create_directories(folder);
        const std::string zip = "Talvermin-IDE-" + version + "-mac-" + arch + ".zip";
        test::ZipBuilder().tree(bundle).write(folder / zip);
        const auto sha = sha512Base64(folder / zip);
        const auto size = static_cast<std::int64_t>(fs::file_size(folder / zip));
        test::writeFile(folder / "latest-mac.yml",
                        manifest ? manifest(zip, sha, size)
                                 : "version: " + version + "\nfiles:\n  - url: " + zip + "\n    sha512: " + sha +
                                       "\n    size: " + std::to_string(size) + "\n");
    }

    std::vector<std::string> environment() const {
        return {"TMPDIR=" + (dir / "tmp").string(), "SSL_CERT_FILE=" + (suite_->dir / "tls-root.pem").string(),
                "TALVERMIN_APPLICATIONS_DIR=" + (dir / "Applications").string(),
                "TALVERMIN_USER_APPLICATIONS_DIR=" + (dir / "home/Applications").string(),
                "TALVERMIN_DEMO_LOG=" + (dir / "launched.log").string(), "TALVERMIN_DEMO_STAY=0",
                "TALVERMIN_APPLICATION_IDENTIFIER=" + test::testBundleIdentifier(), "LC_ALL=C.UTF-8", "TERM=xterm",
                "XDG_STATE_HOME=" + (dir / "state").string()};
    }
    fs::path logFile() const { return dir / "state/talvermin-ide-installer/install.log"; }

    std::vector<std::string> arguments(const std::string& channel, std::vector<std::string> extra = {}) const {
        std::vector<std::string> all{"--headless", "--channel=" + channel,
                                     "--updates-url=" + server.url("/updates")};
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    }

    Finished install(const std::string& channel, std::vector<std::string> extra = {},
                     std::vector<std::string> environmentChanges = {}) {
        auto env = environment();
        env.insert(env.end(), environmentChanges.begin(), environmentChanges.end());
        InstallerProcess process(suite_->installer, arguments(channel, std::move(extra)), env);
        return process.finish();
    }

    std::vector<std::string> workingFolders() const {
        std::vector<std::string> names;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(dir / "tmp", error)) names.push_back(entry.path().filename());
        return names;
    }

    fs::path installedApp() const { return dir / "Applications/Talvermin IDE.app"; }

    // Makes `prepare` for publish(): the bundle gets `size` random bytes (which no zip can
    // shrink) in Contents/Resources/payload.bin, then the vendor's seal.
    static std::function<void(const fs::path&)> withRandomPayload(std::size_t size, unsigned seed) {
        return [size, seed](const fs::path& bundle) {
            std::mt19937 random(seed);
            std::string payload(size, '\0');
            for (auto& c : payload) c = static_cast<char>(random());
            test::writeFile(bundle / "Contents/Resources/payload.bin", payload);
            test::sealBundle(bundle, suite_->vendorFiles);
        };
    }

    // Publishes on "slow" a 2 MiB release that the server sends 16 KiB every 50 ms.
    void publishSlowly() {
        publish("slow", "2.0", withRandomPayload(2 << 20, 1));
        const auto zip = "Talvermin-IDE-2.0-mac-" + arch + ".zip";
        test::writeFile(dir / "www/slow/latest-mac.yml",
                        "version: 2.0\nfiles:\n  - url: " + server.url("/slow/slow/" + zip) + "\n    sha512: " +
                            sha512Base64(dir / "www/slow" / zip) + "\n");
    }

    // An installer bundle like the suite's, whose helper `tool` is a script that writes its
    // process ID into `marker` and then hangs.
    fs::path installerWithHangingHelper(const std::string& tool, const fs::path& marker) {
        const auto bundle = dir / ("Installer with a hanging " + tool + ".app");
        fs::copy(suite_->installer.parent_path().parent_path().parent_path(), bundle, fs::copy_options::recursive);
        test::writeFile(bundle / "Contents/Helpers" / tool,
                        "#!/bin/sh\necho $$ > '" + marker.string() + ".new'\nmv '" + marker.string() + ".new' '" +
                            marker.string() + "'\nexec sleep 60\n");
        return bundle / "Contents/MacOS/talvermin-installer";
    }

    // Starts the old copy's executable, as the user would, with `arguments`.
    pid_t startInstalledApp(const std::vector<std::string>& arguments) {
        pid_t pid = 0;
        std::vector<std::string> text{(installedApp() / "Contents/MacOS/talvermin-ide").string()};
        text.insert(text.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& a : text) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        EXPECT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        for (int i = 0; i < 100 && MacSystemHelper::runningTargetApps(test::testBundleIdentifier()).empty(); ++i) {
            std::this_thread::sleep_for(20ms);
        }
        return pid;
    }

    struct Suite {
        TempDir dir;
        test::Identity tlsRoot, tlsServer, codeRoot, vendor, otherTeam, strangerRoot, strangerVendor;
        test::SigningFiles vendorFiles;
        fs::path installer, pausedInstaller;
    };
    static Suite* suite_;

    TempDir dir;
    test::HttpsServer server{suite_->tlsServer};
    std::atomic<bool> stopping{false};
    // What the server was asked for, and when.
    struct Request {
        std::string path;
        std::chrono::steady_clock::time_point at;
    };
    std::vector<Request> requestsFor(std::string_view ending) {
        std::lock_guard lock(requestsMutex);
        std::vector<Request> found;
        for (const auto& request : requests) {
            if (request.path.ends_with(ending)) found.push_back(request);
        }
        return found;
    }
    std::mutex requestsMutex;
    std::vector<Request> requests;
    std::set<std::string> busyAnswered;
    const std::string arch = MacSystemHelper::detectHardwareArch();
};

Headless::Suite* Headless::suite_ = nullptr;

TEST_F(Headless, InstallsLaunchesAndLeavesNothingBehind) {
    publish("stable");
    test::makeBundle(dir / "Applications", "Talvermin IDE.app"); // an older copy
    const auto result = install("stable");
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(test::readFile(installedApp() / "Contents/Resources/version.txt"), "1.4.0");
    EXPECT_NE(result.output.find("[Install] Launching Talvermin IDE 1.4.0... \u2014 " + installedApp().string()),
              std::string::npos)
        << result.output;
    for (int i = 0; i < 50 && !fs::exists(dir / "launched.log"); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_NE(test::readFile(dir / "launched.log").find("Talvermin IDE 1.0 started"), std::string::npos);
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

TEST_F(Headless, EachFailureIsReportedAtItsStage) {
    const auto manifestURL = [&](const std::string& channel) { return server.url("/updates/" + channel + "/latest-mac.yml"); };
    auto tamper = [](const fs::path& b) {
        test::sealBundle(b, suite_->vendorFiles);
        test::writeFile(b / "Contents/Resources/version.txt", "tampered");
    };
    publish("not-utf8", "1", {}, [](auto&, auto&, auto) { return std::string("version: 1\xff\xfe\n"); });
    publish("no-version", "1", {}, [](auto& zip, auto& sha, auto) { return "files:\n  - url: " + zip + "\n    sha512: " + sha + "\n"; });
    publish("web-page", "1", {}, [](auto&, auto&, auto) {
        return std::string("\xEF\xBB\xBF\n  <!DOCTYPE html><html><body>Sign in to the hotel Wi-Fi</body></html>\n");
    });
    publish("no-artifact", "1", {}, [](auto&, auto& sha, auto) { return "version: 1\nfiles:\n  - url: a-mac-ppc.zip\n    sha512: " + sha + "\n"; });
    publish("unsafe-url", "1", {}, [&](auto& zip, auto& sha, auto) {
        return "version: 1\nfiles:\n  - url: http://127.0.0.1:" + std::to_string(server.port()) + "/" + zip + "\n    sha512: " + sha + "\n";
    });
    publish("no-checksum", "1", {}, [](auto& zip, auto&, auto) { return "version: 1\nfiles:\n  - url: " + zip + "\n"; });
    publish("download-404", "1", {}, [](auto&, auto& sha, auto) { return "version: 1\nfiles:\n  - url: gone/x-mac-" + std::string(MacSystemHelper::detectHardwareArch()) + ".zip\n    sha512: " + sha + "\n"; });
    publish("bad-checksum", "1", {}, [](auto& zip, auto&, auto) { return "version: 1\nfiles:\n  - url: " + zip + "\n    sha512: AAAA\n"; });
    publish("tampered", "1", tamper);
    publish("other-team", "1", [](const fs::path& b) {
        test::sealBundle(b, test::writeSigningFiles(b.parent_path(), "other", suite_->otherTeam));
    });
    publish("untrusted-root", "1", [](const fs::path& b) {
        test::sealBundle(b, test::writeSigningFiles(b.parent_path(), "stranger", suite_->strangerVendor));
    });
    // An archive without the bundle.
    const auto noBundle = dir / "www/no-bundle" / ("x-mac-" + arch + ".zip");
    fs::create_directories(noBundle.parent_path());
    test::ZipBuilder().file("README.txt", "nothing here").write(noBundle);
    test::writeFile(noBundle.parent_path() / "latest-mac.yml",
                    "version: 1\nfiles:\n  - url: x-mac-" + arch + ".zip\n    sha512: " + sha512Base64(noBundle) + "\n");
    publish("stable");
    test::writeFile(dir / "a-file", "in the way");

    const std::string deadProxy = "127.0.0.1:" + std::to_string(test::closedLoopbackPort());
    struct Case {
        std::string channel;
        std::string expected; // the whole line, or its start when it ends in "..."
        std::vector<std::string> environment = {};
    };
    const std::vector<Case> cases = {
        {"missing", "Installation failed at Check: Download server returned HTTP 404 for " + manifestURL("missing") + "."},
        {"not-utf8", "Installation failed at Check: Update manifest is missing a version field."},
        {"no-version", "Installation failed at Check: Update manifest is missing a version field."},
        {"web-page", "Installation failed at Check: The update server sent a web page, not an update manifest."},
        {"no-artifact", "Installation failed at Check: No macOS (" + arch + ") installer archive was found in the update manifest."},
        {"unsafe-url", "Installation failed at Check: Unsafe or invalid download URL in manifest: 'http://127.0.0.1:" +
                           std::to_string(server.port()) + "/Talvermin-IDE-1-mac-" + arch + ".zip'."},
        {"no-checksum", "Installation failed at Check: Update manifest entry is missing a SHA-512 checksum."},
        {"stable", "Installation failed at Check: ...", {"SSL_CERT_FILE=" + (dir / "a-file").string()}},
        {"stable", "Installation failed at Check: Cannot reach the proxy " + deadProxy + ".\nDetails: Failed to connect to " +
                       "127.0.0.1 port " + deadProxy.substr(deadProxy.find(':') + 1) + "...",
         {"https_proxy=http://" + deadProxy, "no_proxy=", "NO_PROXY="}},
        {"stable", "Installation failed at Check: Could not use TMPDIR \"" + (dir / "a-file").string() +
                       "\": Not a directory", {"TMPDIR=" + (dir / "a-file").string()}},
        // A missing temporary folder is never made.
        {"stable", "Installation failed at Check: Could not use TMPDIR \"" + (dir / "no-tmp").string() +
                       "\": No such file or directory", {"TMPDIR=" + (dir / "no-tmp").string()}},
        {"download-404", "Installation failed at Download: Download server returned HTTP 404 for " +
                             server.url("/updates/download-404/gone/x-mac-" + arch + ".zip") + "."},
        {"bad-checksum", "Installation failed at Verify: Downloaded file failed SHA-512 integrity verification."},
        {"no-bundle", "Installation failed at Verify: Talvermin IDE.app was not found inside the downloaded archive."},
        {"tampered", "Installation failed at Verify: codesign failed: ..."},
        {"other-team", "Installation failed at Verify: Downloaded app signature Team ID (OTHER22) does not match this installer (VENDOR1)."},
        {"untrusted-root", "Installation failed at Verify: spctl failed: ..."},
        {"stable", "Installation failed at Install: ...",
         {"TALVERMIN_APPLICATIONS_DIR=" + (dir / "a-file/Applications").string(),
          "TALVERMIN_USER_APPLICATIONS_DIR=" + (dir / "a-file/home/Applications").string()}},
    };
    for (const auto& c : cases) {
        const auto result = install(c.channel, {}, c.environment);
        EXPECT_EQ(result.status, 1) << c.channel << "\n" << result.output;
        const bool prefix = c.expected.ends_with("...");
        const auto expected = prefix ? c.expected.substr(0, c.expected.size() - 3) : c.expected + "\n";
        EXPECT_NE(result.output.find(expected), std::string::npos) << c.expected << "\n" << result.output;
        EXPECT_TRUE(workingFolders().empty()) << c.channel;
        EXPECT_FALSE(fs::exists(installedApp())) << c.channel;
    }
    EXPECT_FALSE(fs::exists(dir / "no-tmp"));
}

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
    InstallerProcess process("/bin/sh", all, env);
    const auto result = process.finish();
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

// Credentials in the updates URL and in the proxy setting are sent as before and never shown:
// not in the Check line, not in a failure, not in libcurl's details, on neither output.
TEST_F(Headless, CredentialsAreNeverShown) {
    publish("download-404", "1", {}, [&](auto&, auto& sha, auto) {
        return "version: 1\nfiles:\n  - url: gone/x-mac-" + arch + ".zip\n    sha512: " + sha + "\n";
    });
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
    const auto deadAt = "127.0.0.1:" + std::to_string(test::closedLoopbackPort());
    const auto here = "127.0.0.1:" + std::to_string(server.port());
    const std::string noProxy[] = {"no_proxy=", "NO_PROXY="};

    struct Case {
        std::string updatesURL;
        std::string channel;
        std::vector<std::string> environment;
        int status;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"https://user:Secret1@" + missingAt + "/updates", "stable", {}, 1,
         {"[Check] Checking for the latest stable release... \u2014 https://" + missingAt + "/updates",
          "Installation failed at Check: Download server returned HTTP 404 for https://" + missingAt +
              "/updates/stable/latest-mac.yml."}},
        // Through a real proxy whose password holds an '@', as it must be written (encoded).
        {"https://user:Secret1@" + missingAt + "/updates", "stable",
         {"https_proxy=http://installer:pa%40Secret2@127.0.0.1:" + std::to_string(proxy.port()), noProxy[0], noProxy[1]},
         1,
         {"Installation failed at Check: Download server returned HTTP 404 for https://" + missingAt +
          "/updates/stable/latest-mac.yml."}},
        {"https://user:Secret1@" + missingAt + "/updates", "stable",
         {"https_proxy=http://installer:pa%40Secret2@" + deadAt, noProxy[0], noProxy[1]}, 1,
         {"Installation failed at Check: Cannot reach the proxy " + deadAt + ".", "Details: Failed to connect to "}},
        // An '@' left bare: libcurl refuses the setting, which is said without a piece of it.
        {"https://user:Secret1@" + missingAt + "/updates", "stable",
         {"https_proxy=http://installer:pa@Secret2@" + deadAt, noProxy[0], noProxy[1]}, 1,
         {"Installation failed at Check: The proxy setting in the environment is not valid or not supported.",
          "Details: Unsupported proxy syntax in 'http://" + deadAt + "'"}},
        {"https://user:Secret3@" + here + "/updates", "download-404", {}, 1,
         {"Installation failed at Download: Download server returned HTTP 404 for https://" + here +
          "/updates/download-404/gone/x-mac-" + arch + ".zip."}},
        {"http://user:pa@Secret4@" + here + "/updates", "stable", {}, 2,
         {"Invalid Installer Configuration: Updates URL must be a valid HTTPS URL (got 'http://" + here +
          "/updates')."}},
    };
    for (const auto& c : cases) {
        auto env = environment();
        env.insert(env.end(), c.environment.begin(), c.environment.end());
        const auto result = InstallerProcess(suite_->installer,
                                             {"--headless", "--channel=" + c.channel, "--updates-url=" + c.updatesURL},
                                             env, nullptr, true)
                                .finish();
        EXPECT_EQ(result.status, c.status) << c.updatesURL << "\n" << result.output;
        for (const auto& line : c.lines) {
            EXPECT_NE(result.output.find(line), std::string::npos) << line << "\n" << result.output;
        }
        EXPECT_EQ(result.output.find("Secret"), std::string::npos) << result.output;
    }
    // Nor in the support log, which holds every one of those runs.
    const auto log = test::readFile(logFile());
    EXPECT_NE(log.find("Download server returned HTTP 404"), std::string::npos) << log;
    EXPECT_EQ(log.find("Secret"), std::string::npos) << log;
    // The server was given the credentials each time, through the proxy too; the proxy saw only it.
    const std::string credentials = "user:Secret1";
    const auto basic = "Basic " + toBase64(std::vector<unsigned char>(credentials.begin(), credentials.end()));
    missing.stop();
    {
        std::lock_guard lock(mutex); // the server's threads wrote it
        EXPECT_EQ(authorizations, std::vector<std::string>(2, basic));
    }
    EXPECT_EQ(proxy.targets(), std::vector<std::string>{missingAt});
}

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
    InstallerProcess slow(suite_->installer, arguments("slow", {"--no-launch"}), environment());
    ASSERT_TRUE(slow.waitFor("[Download] Downloading")) << slow.finish().output;
    EXPECT_EQ(install("Not Valid!").status, 2);
    const auto slowEnd = slow.finish();
    ASSERT_EQ(slowEnd.status, 0) << slowEnd.output;
    log = test::readFile(logFile());
    for (const auto& line : {"ended: installed", "exit status 0"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
}

// Manifests as real servers send them: starting with a byte-order mark, or compressed unasked
// (the archive too).
TEST_F(Headless, ManifestsAsServersSendThem) {
    publish("bom", "1.4.0", {}, [](auto& zip, auto& sha, auto size) {
        return "\xEF\xBB\xBFversion: 1.4.0\nfiles:\n  - url: " + zip + "\n    sha512: " + sha + "\n    size: " +
               std::to_string(size) + "\n";
    });
    publish("stable");
    const std::pair<std::string, std::string> cases[] = {
        {"bom", server.url("/updates")},
        {"stable", server.url("/compressed")},
    };
    for (const auto& [channel, updates] : cases) {
        fs::remove_all(installedApp());
        const auto result = install(channel, {"--updates-url=" + updates});
        EXPECT_EQ(result.status, 0) << channel << "\n" << result.output;
        EXPECT_EQ(test::readFile(installedApp() / "Contents/Resources/version.txt"), "1.4.0") << channel;
    }
}

// A full disk says so, whether the download or the unpacked bundle does not fit. The working
// folder goes to a small file system of the installer's own (a mount namespace, as root).
TEST_F(Headless, AFullDiskSaysSo) {
    const auto probe = runAndCollect("/usr/bin/unshare", {"-m", "/bin/sh", "-c", "mount -t tmpfs -o size=64k tmpfs \"$0\"",
                                                          (dir / "tmp").string()}, {}, false);
    if (!probe.exitedWithZero) GTEST_SKIP() << "needs root and mount namespaces: " << probe.stderrBytes;

    publish("incompressible", "1", withRandomPayload(1 << 20, 2));
    // The same release, with a manifest that gives no size.
    publish("unsized", "1", withRandomPayload(1 << 20, 2), [](const std::string& zip, const std::string& sha, std::int64_t) {
        return "version: 1\nfiles:\n  - url: " + zip + "\n    sha512: " + sha + "\n";
    });
    publish("zeros", "1", [](const fs::path& bundle) {
        test::writeFile(bundle / "Contents/Resources/zeros.bin", std::string(8 << 20, '\0'));
        test::sealBundle(bundle, suite_->vendorFiles);
    });
    auto zipSize = [&](const std::string& channel) {
        return fs::file_size(dir / "www" / channel / ("Talvermin-IDE-1-mac-" + arch + ".zip"));
    };
    std::uintmax_t bundleSize = 0; // without the zeros
    for (const auto& entry : fs::recursive_directory_iterator(dir / "src/zeros")) {
        if (entry.is_regular_file() && entry.path().filename() != "zeros.bin") bundleSize += entry.file_size();
    }
    const auto temporary = (dir / "tmp").string(), applications = (dir / "Applications").string();
    struct Case {
        std::string channel;
        std::string mountedAt;
        std::uintmax_t space;
        std::string expectedStart;
        std::string reason;
        bool archiveRequested;
    };
    const Case cases[] = {
        // The manifest's size is weighed against the free space before the archive is asked for.
        {"incompressible", temporary, zipSize("incompressible") / 2,
         "Installation failed at Download: Not enough free space in " + temporary + ": ", " needed, ", false},
        {"unsized", temporary, zipSize("unsized") / 2, "Installation failed at Download: Could not write ",
         "No space left on device\n", true},
        // What the archive unpacks to is weighed against the free space before anything is written.
        {"zeros", temporary, zipSize("zeros") + bundleSize + (512 << 10),
         "Installation failed at Verify: ditto failed: ditto: the archive unpacks to ", " is free on ", true},
        // The applications folder on a file system of its own, too small for the bundle.
        {"incompressible", applications, 256 << 10,
         "Installation failed at Install: Not enough free space in " + applications + ": ", " needed, ", true},
    };
    const std::regex sizes(R"(: [0-9.]+ MB needed, [0-9.]+ MB available\.\n)");
    for (const auto& c : cases) {
        {
            std::lock_guard lock(requestsMutex);
            requests.clear();
        }
        std::vector<std::string> command{"-m", "/bin/sh", "-c",
                                         "mount -t tmpfs -o size=" + std::to_string(c.space) + " tmpfs \"$0\" && exec \"$@\"",
                                         c.mountedAt, suite_->installer.string()};
        for (const auto& argument : arguments(c.channel)) command.push_back(argument);
        InstallerProcess process("/usr/bin/unshare", command, environment());
        const auto result = process.finish();
        EXPECT_EQ(result.status, 1) << c.channel << "\n" << result.output;
        const auto line = result.output.substr(std::min(result.output.size(), result.output.find("Installation failed")));
        EXPECT_TRUE(line.starts_with(c.expectedStart)) << c.channel << "\n" << result.output;
        EXPECT_NE(line.find(c.reason), std::string::npos) << c.channel << "\n" << result.output;
        if (c.reason == " needed, ") {
            EXPECT_TRUE(std::regex_search(line, sizes)) << line;
        }
        EXPECT_EQ(requestsFor(".zip").size(), c.archiveRequested ? 1u : 0u) << c.channel << " " << c.mountedAt;
        EXPECT_FALSE(fs::exists(installedApp())) << c.channel;
        EXPECT_EQ(workingFolders(), std::vector<std::string>{}) << c.channel;
    }
}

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
    InstallerProcess process("/usr/bin/unshare", command, environment());
    const auto result = process.finish();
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

// A mistyped option never installs: every argument the terminal front end does not know is
// refused, with the option meant when one is near.
TEST_F(Headless, CommandLinesItDoesNotKnowAreRefused) {
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string firstLine;
    };
    const Case cases[] = {
        {{"--chanel=beta"}, 2, "talvermin-installer: unknown option '--chanel=beta' (did you mean '--channel=NAME'?)"},
        {{"--channel", "beta"}, 2, "talvermin-installer: option '--channel' needs its value after '=': --channel=NAME"},
        {{"--updates-url", "https://example.com"}, 2,
         "talvermin-installer: option '--updates-url' needs its value after '=': --updates-url=URL"},
        {{"--verbose"}, 2, "talvermin-installer: unknown option '--verbose'"},
        {{"--no-lanch"}, 2, "talvermin-installer: unknown option '--no-lanch' (did you mean '--no-launch'?)"},
        {{"--yes=no"}, 2, "talvermin-installer: option '--yes' takes no value"},
        {{"beta"}, 2, "talvermin-installer: unexpected argument 'beta'"},
        {{"--chan\x1b[2Jnel=x"}, 2, "talvermin-installer: unknown option '--chan\\x1B[2Jnel=x'"},
        {{"--help"}, 0, "Usage: talvermin-installer [--headless [--yes] [--no-launch]] [--channel=NAME] [--updates-url=URL]"},
    };
    for (const auto& c : cases) {
        auto all = c.arguments;
        all.insert(all.begin(), "--headless");
        InstallerProcess process(suite_->installer, all, environment());
        const auto result = process.finish();
        EXPECT_EQ(result.status, c.status) << c.firstLine;
        // --help writes to standard output, which the test does not read.
        if (c.status != 0) {
            EXPECT_EQ(result.output.substr(0, result.output.find('\n')), c.firstLine) << result.output;
        }
        EXPECT_TRUE(workingFolders().empty());
    }
}

TEST_F(Headless, InvalidConfiguration) {
    const auto result = install("Not Valid!");
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.output, "Invalid Installer Configuration: Invalid update channel 'not valid!'.\n");

    // The window shows its alert, and says the same on standard error for scripts and logs.
    auto env = environment();
    env.push_back("QT_QPA_PLATFORM=offscreen");
    InstallerProcess window(suite_->installer, {"--channel=Not Valid!"}, env);
    EXPECT_TRUE(window.waitFor("Invalid Installer Configuration: Invalid update channel 'not valid!'.\n"));
    ::kill(window.pid(), SIGTERM); // dismisses the alert
    EXPECT_EQ(window.finish().status, 2);
}

TEST_F(Headless, InterruptDuringTheDownloadCancelsAtOnce) {
    publishSlowly();
    InstallerProcess process(suite_->installer, arguments("slow"), environment());
    ASSERT_TRUE(process.waitFor("[Download] Downloading")) << process.finish().output;
    std::this_thread::sleep_for(200ms);
    const auto start = std::chrono::steady_clock::now();
    ::kill(process.pid(), SIGINT);
    const auto result = process.finish();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 1s * test::slowBuildFactor);
    EXPECT_EQ(result.status, 3) << result.output;
    EXPECT_TRUE(result.output.ends_with("Installation cancelled.\n")) << result.output;
    EXPECT_TRUE(workingFolders().empty());
    EXPECT_FALSE(fs::exists(installedApp()));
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

    ExecVectors vectors(suite_->installer, arguments("bursty", {"--no-launch"}), environment());
    int terminal = -1;
    winsize window{};
    window.ws_col = 120;
    window.ws_row = 30;
    const pid_t child = ::forkpty(&terminal, nullptr, nullptr, &window);
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execve(vectors.argv[0], vectors.argv.data(), vectors.envp.data());
        ::_exit(127);
    }
    std::string output;
    char buffer[4096];
    for (;;) { // until the terminal's other side is closed (EIO)
        const ssize_t got = ::read(terminal, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(terminal);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;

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

// A helper program that is running ends with the installer, whether the installer is cancelled
// by a signal or killed outright.
TEST_F(Headless, AHelperThatIsRunningEndsWithTheInstaller) {
    publish("stable");
    // An installer whose ditto takes its time.
    const auto marker = dir / "ditto-ran";
    const auto slowInstaller = installerWithHangingHelper("ditto", marker);
    // The helper started by this run (the marker holds its process ID): the test looks at no
    // other process of the machine.
    auto helperLeft = [&] {
        const pid_t pid = std::atoi(test::readFile(marker).c_str());
        const FileDescriptor cmdline(::open(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC));
        char text[16] = {};
        return pid > 0 && cmdline && ::read(cmdline.get(), text, sizeof text) == 9 && std::memcmp(text, "sleep\0" "60\0", 9) == 0;
    };
    for (int signal : {SIGINT, SIGHUP, SIGKILL}) {
        fs::remove(marker);
        InstallerProcess process(slowInstaller, arguments("stable"), environment());
        ASSERT_TRUE(process.waitFor("[Verify] Extracting")) << process.finish().output;
        for (int i = 0; i < 250 && !fs::exists(marker); ++i) std::this_thread::sleep_for(20ms);
        ::kill(process.pid(), signal);
        const auto result = process.finish();
        if (signal == SIGKILL) {
            EXPECT_EQ(result.status, 128 + SIGKILL);
            fs::remove_all(dir / "tmp"); // a killed installer cannot clean up
            fs::create_directories(dir / "tmp");
        } else {
            EXPECT_EQ(result.status, 3) << result.output;
            EXPECT_TRUE(result.output.ends_with("Installation cancelled.\n")) << result.output;
            EXPECT_TRUE(workingFolders().empty());
        }
        bool left = helperLeft();
        for (int i = 0; i < 100 && left; ++i, left = helperLeft()) std::this_thread::sleep_for(20ms);
        EXPECT_FALSE(left) << "helper left running after signal " << signal;
    }
}

// Signals placed exactly at a wait of the run (the installer stops itself there; the signals
// arrive as it goes on): the run ends at once, says what is on disk, and leaves no working
// folder. During the swap, even a second signal waits for the swap, and nothing is launched;
// after it, the old copy's removal stops and what is left of it waits under its backup name for
// the next run, which removes it.
TEST_F(Headless, SignalsAtEachWait) {
    publish("stable");
    struct Case {
        const char* wait;
        std::vector<int> signals;
        int status = 3;
    };
    const std::vector<Case> cases = {
        {"manifest", {SIGINT}},          {"download", {SIGTERM}},         {"transferStart", {SIGHUP}},
        {"download", {SIGINT, SIGINT}},  {"swap", {SIGHUP}, 0},           {"swap", {SIGINT, SIGTERM}, 0},
        {"finish", {SIGTERM}, 0},        {"finish", {SIGINT, SIGINT}, 0},
    };
    for (const auto& c : cases) {
        const std::string label = std::string(c.wait) + " x" + std::to_string(c.signals.size());
        fs::remove_all(dir / "Applications");
        test::writeFile(test::makeBundle(dir / "Applications", "Talvermin IDE.app") / "Contents/Resources/version.txt", "old");
        fs::remove(dir / "launched.log");
        auto env = environment();
        env.push_back(std::string("TALVERMIN_TEST_STOP_AT=") + c.wait);
        InstallerProcess process(suite_->pausedInstaller, arguments("stable"), env);
        int status = 0;
        ASSERT_EQ(::waitpid(process.pid(), &status, WUNTRACED), process.pid()) << label;
        ASSERT_TRUE(WIFSTOPPED(status)) << label << ": " << process.finish().output;
        for (int signal : c.signals) ::kill(process.pid(), signal);
        const auto start = std::chrono::steady_clock::now();
        ::kill(process.pid(), SIGCONT);
        const auto result = process.finish();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s * test::slowBuildFactor) << label;
        EXPECT_EQ(result.status, c.status) << label << "\n" << result.output;
        EXPECT_TRUE(workingFolders().empty()) << label;
        const auto version = test::readFile(installedApp() / "Contents/Resources/version.txt");
        if (c.status == 0) {
            EXPECT_EQ(version, "1.4.0") << label;
            EXPECT_TRUE(result.output.ends_with("[Install] Installed Talvermin IDE 1.4.0. \u2014 " + installedApp().string() + "\n"))
                << label << "\n" << result.output;
            std::this_thread::sleep_for(300ms);
            EXPECT_FALSE(fs::exists(dir / "launched.log")) << label << ": launched after a cancel";
        } else {
            EXPECT_EQ(version, "old") << label;
            EXPECT_TRUE(result.output.ends_with("Installation cancelled.\n")) << label << "\n" << result.output;
        }
        for (const auto& entry : fs::directory_iterator(dir / "Applications")) {
            const auto name = entry.path().filename().string();
            if (name == "Talvermin IDE.app") continue;
            EXPECT_EQ(c.status, 0) << label << ": " << name;
            EXPECT_TRUE(name.starts_with("Talvermin IDE.app.prev.")) << label << ": " << name;
            EXPECT_EQ(test::readFile(entry.path() / "Contents/Resources/version.txt"), "old") << label;
        }
    }
    // The next run removes what the cancelled ones left.
    ASSERT_EQ(install("stable", {"--no-launch"}).status, 0);
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(dir / "Applications")) entries.push_back(entry.path().filename());
    EXPECT_EQ(entries, std::vector<std::string>{"Talvermin IDE.app"});
}

// Giving up on a run never cuts its clean-up short: a second signal, or the grace time running
// out, while the working folder is being removed (slowly, as on a slow disk) waits for the
// removal to finish, and the folder is gone when the installer has ended.
TEST_F(Headless, GivingUpNeverCutsTheCleanUp) {
    // A bundle with many files that the installer refuses after unpacking it: an ad hoc seal.
    publish("adhoc", "1.6", [](const fs::path& bundle) {
        for (int i = 0; i < 300; ++i) test::writeFile(bundle / "Contents/Resources/many" / std::to_string(i), "x");
        test::sealBundle(bundle, std::nullopt);
    });
    struct Case {
        const char* label;
        int pauseMs; // 0: the installer stops itself (SIGSTOP) where the removal begins
        std::vector<int> signals;
    };
    const std::vector<Case> cases = {
        {"a second signal", 0, {SIGTERM, SIGTERM}},
        {"the grace time", 4000, {SIGTERM}},
    };
    for (const auto& c : cases) {
        const auto reached = dir / "reached";
        fs::remove(reached);
        auto env = environment();
        env.insert(env.end(), {"TALVERMIN_TEST_STOP_AT=cleanup", "TALVERMIN_TEST_PAUSE_MS=" + std::to_string(c.pauseMs),
                               "TALVERMIN_TEST_REACHED=" + reached.string()});
        InstallerProcess process(suite_->pausedInstaller, arguments("adhoc"), env);
        if (c.pauseMs == 0) {
            int status = 0;
            ASSERT_EQ(::waitpid(process.pid(), &status, WUNTRACED), process.pid()) << c.label;
            ASSERT_TRUE(WIFSTOPPED(status)) << c.label << ": " << process.finish().output;
            for (int signal : c.signals) ::kill(process.pid(), signal);
            ::kill(process.pid(), SIGCONT);
        } else {
            for (int i = 0; i < 1500 && !fs::exists(reached); ++i) std::this_thread::sleep_for(20ms);
            ASSERT_TRUE(fs::exists(reached)) << c.label << ": " << process.finish().output;
            for (int signal : c.signals) ::kill(process.pid(), signal);
        }
        const auto result = process.finish();
        EXPECT_TRUE(result.status == 1 || result.status == 3) << c.label << ": " << result.status << "\n" << result.output;
        EXPECT_TRUE(workingFolders().empty()) << c.label << ": the working folder was left";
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

// Standard error going away (a pipe whose reader has quit, as `2>&1 | head -3` does) cancels the
// run as a hang-up does: SIGPIPE never ends the installer, and no working folder is left. A
// standard error that only cannot be written (a full disk) cancels nothing.
TEST_F(Headless, StandardErrorGoingAwayCancels) {
    publishSlowly();
    InstallerProcess process(suite_->installer, arguments("slow"), environment());
    ASSERT_TRUE(process.waitFor("[Download] Downloading")) << process.finish().output;
    process.closeOutput();
    const auto result = process.finish();
    EXPECT_EQ(result.status, 3);
    EXPECT_TRUE(workingFolders().empty());
    EXPECT_FALSE(fs::exists(installedApp()));

    publish("stable");
    const auto full = InstallerProcess(suite_->installer, arguments("stable", {"--no-launch"}), environment(), "/dev/full").finish();
    EXPECT_EQ(full.status, 0);
    EXPECT_EQ(test::readFile(installedApp() / "Contents/Resources/version.txt"), "1.4.0");
}

// A cancel while the server's name is looked up ends the run at once, however long the system's
// resolver takes (here one that hangs for a minute).
TEST_F(Headless, ACancelDuringTheNameLookupEndsAtOnce) {
    auto env = environment();
    env.insert(env.end(), {std::string("LD_PRELOAD=") + FAULT_SHIM, "TALVERMIN_SHIM_STALL_HOST=updates.stalled.test"});
    InstallerProcess process(suite_->installer,
                             {"--headless", "--channel=stable", "--updates-url=https://updates.stalled.test:8443/updates"}, env);
    ASSERT_TRUE(process.waitFor("[Check] Checking")) << process.finish().output;
    std::this_thread::sleep_for(300ms); // into the lookup
    const auto start = std::chrono::steady_clock::now();
    ::kill(process.pid(), SIGINT);
    const auto result = process.finish();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s * test::slowBuildFactor);
    EXPECT_EQ(result.status, 3) << result.output;
    EXPECT_TRUE(result.output.ends_with("Installation cancelled.\n")) << result.output;
    EXPECT_TRUE(workingFolders().empty());
}

// Once the new copy is in place, what is left (the old copy's removal, the quarantine strip) is
// cut short by a cancel: a hanging xattr (a hung mount, say) does not hold the installer, which
// says the new version is installed and launches nothing.
TEST_F(Headless, ACancelWhileFinishingEndsAsInstalled) {
    publish("stable");
    test::writeFile(test::makeBundle(dir / "Applications", "Talvermin IDE.app") / "Contents/Resources/version.txt", "old");
    const auto marker = dir / "xattr-ran";
    InstallerProcess process(installerWithHangingHelper("xattr", marker), arguments("stable"), environment());
    ASSERT_TRUE(process.waitFor("[Install] Finishing installation...")) << process.finish().output;
    for (int i = 0; i < 500 && !fs::exists(marker); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(marker));
    const auto start = std::chrono::steady_clock::now();
    ::kill(process.pid(), SIGINT);
    const auto result = process.finish();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s * test::slowBuildFactor);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_TRUE(result.output.ends_with("[Install] Installed Talvermin IDE 1.4.0. \u2014 " + installedApp().string() + "\n"))
        << result.output;
    EXPECT_EQ(test::readFile(installedApp() / "Contents/Resources/version.txt"), "1.4.0");
    EXPECT_TRUE(workingFolders().empty());
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(fs::exists(dir / "launched.log")) << "launched after a cancel";
}

// The wait for a running copy to quit is on the monotonic clock: a step of the wall clock one
// second into it neither kills a copy that is still saving its work (+1 h) nor draws the wait
// out for an hour (-1 h).
TEST_F(Headless, TheWaitForARunningCopyIgnoresWallClockSteps) {
    publish("stable");
    const auto record = dir / "term";
    struct Case {
        const char* label;
        long step;
        std::vector<std::string> appArguments;
        bool closesByItself;
    };
    const std::vector<Case> cases = {
        {"+1 h", 3600, {"--save-on-term", record.string(), "2"}, true},
        {"-1 h", -3600, {"--ignore-term"}, false},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir / "Applications");
        fs::remove(record);
        fs::remove(record.string() + ".saved");
        const auto old = test::makeBundle(dir / "Applications", "Talvermin IDE.app");
        fs::copy_file(FAKE_APP, old / "Contents/MacOS/talvermin-ide", fs::copy_options::overwrite_existing);
        const pid_t app = startInstalledApp(c.appArguments);
        const auto offset = dir / "clock-offset";
        test::writeFile(offset, "0");
        auto env = environment();
        env.insert(env.end(), {std::string("LD_PRELOAD=") + FAULT_SHIM, "TALVERMIN_SHIM_CLOCK_OFFSET_FILE=" + offset.string(),
                               "TALVERMIN_TEST_TERMINATE_TIMEOUT=4"});
        InstallerProcess process(suite_->pausedInstaller, arguments("stable", {"--yes", "--no-launch"}), env);
        ASSERT_TRUE(process.waitFor("[Install] Closing running Talvermin IDE...")) << c.label << ": " << process.finish().output;
        const auto closing = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(1s);
        test::writeFile(offset, std::to_string(c.step));
        const auto result = process.finish();
        EXPECT_EQ(result.status, 0) << c.label << ": " << result.output;
        EXPECT_LT(std::chrono::steady_clock::now() - closing, 10s * test::slowBuildFactor) << c.label;
        int status = 0;
        ASSERT_EQ(::waitpid(app, &status, 0), app);
        if (c.closesByItself) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.label << ": killed while it was saving";
            EXPECT_TRUE(fs::exists(record.string() + ".saved")) << c.label;
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << c.label;
        }
        EXPECT_EQ(test::readFile(installedApp() / "Contents/Resources/version.txt"), "1.4.0") << c.label;
    }
}

// SIGHUP (the terminal closed) at random moments of installs that copy a large bundle across
// file systems: the application is always a whole old or a whole new copy, and the next run
// installs cleanly.
TEST_F(Headless, HangUpAtRandomMomentsNeverLosesTheApplication) {
    publish("large", "3.0", [](const fs::path& bundle) {
        std::mt19937 random(3);
        for (int i = 0; i < 300; ++i) {
            std::string payload(32768, '\0');
            for (auto& c : payload) c = static_cast<char>(random());
            test::writeFile(bundle / "Contents/Resources/many" / std::to_string(i), payload);
        }
        test::sealBundle(bundle, suite_->vendorFiles);
    });
    const fs::path scratch = fs::exists("/dev/shm") ? fs::path("/dev/shm") / ("talvermin-hup-" + std::to_string(::getpid()))
                                                    : dir / "scratch";
    fs::create_directories(scratch);
    auto env = environment();
    env.push_back("TMPDIR=" + scratch.string());
    auto oldInstalled = [&] {
        fs::remove_all(dir / "Applications");
        test::writeFile(test::makeBundle(dir / "Applications", "Talvermin IDE.app") / "Contents/Resources/version.txt", "old");
    };
    auto isWhole = [&](const std::string& version) {
        if (test::readFile(installedApp() / "Contents/Resources/version.txt") != version) return false;
        if (version == "old") return fs::exists(installedApp() / "Contents/MacOS/talvermin-ide");
        for (int i = 0; i < 300; ++i) {
            std::error_code error;
            if (fs::file_size(installedApp() / "Contents/Resources/many" / std::to_string(i), error) != 32768) return false;
        }
        return true;
    };
    // How long a whole run takes once caches are warm: the first run can take several times
    // longer (under sanitizers above all), and moments drawn from it would mostly fall after
    // the later runs have ended.
    auto took = std::chrono::steady_clock::duration::max();
    for (int run = 0; run < 2; ++run) {
        oldInstalled();
        const auto whole = InstallerProcess(suite_->installer, arguments("large", {"--no-launch"}), env).finish();
        ASSERT_EQ(whole.status, 0) << whole.output;
        took = std::min(took, whole.took);
    }
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
    std::mt19937 random(5);
    int kept = 0;
    std::string statuses;
    // One random moment in each of `kills` equal slices of a whole run, so that every part of
    // it is hit, however few the kills.
    // Under sanitizers a run spends much of its time starting and ending, where a hang-up
    // either ends it before anything began or comes after the install: a few more moments in
    // its first half then make sure a run in progress was cancelled at least once.
    const int kills = 20 / test::slowBuildFactor;
    for (int i = 0; i < kills || (kept == 0 && i < kills + 8); ++i) {
        oldInstalled();
        InstallerProcess process(suite_->installer, arguments("large", {"--no-launch"}), env);
        const auto moment = i < kills ? (i * micros + random() % (micros + 1)) / kills : random() % (micros / 2 + 1);
        std::this_thread::sleep_for(std::chrono::microseconds(moment));
        ::kill(process.pid(), SIGHUP);
        const auto result = process.finish();
        // Hung up before it even started (no line yet), it simply ends: nothing had begun.
        const bool beforeStart = result.status == 128 + SIGHUP && result.output.empty();
        EXPECT_TRUE(result.status == 0 || result.status == 3 || beforeStart) << result.status << "\n" << result.output;
        EXPECT_TRUE(isWhole(result.status == 0 ? "3.0" : "old")) << i << "\n" << result.output;
        if (result.status == 3) ++kept;
        statuses += std::to_string(result.status) + " ";
        EXPECT_TRUE(fs::is_empty(scratch)) << i;
    }
    EXPECT_GT(kept, 0) << "exit statuses: " << statuses << "(a whole run: " << micros << " us)";
    const auto next = InstallerProcess(suite_->installer, arguments("large", {"--no-launch"}), env).finish();
    EXPECT_EQ(next.status, 0) << next.output;
    EXPECT_TRUE(isWhole("3.0"));
    fs::remove_all(scratch);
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
    auto start = [&] { return startInstalledApp({}); };
    const pid_t declined = start();
    auto result = install("stable");
    EXPECT_EQ(result.status, 3) << result.output;
    // Each copy is named, with where it runs from: the user knows which would be closed.
    EXPECT_NE(result.output.find("Talvermin IDE is currently running (PID " + std::to_string(declined) + " at " +
                                 installedApp().string() + "); not closing it without --yes."),
              std::string::npos)
        << result.output;
    EXPECT_EQ(::waitpid(declined, nullptr, WNOHANG), 0); // still running
    EXPECT_FALSE(fs::exists(installedApp() / "Contents/Resources/version.txt")); // old copy kept
    EXPECT_TRUE(workingFolders().empty());
    ::kill(declined, SIGKILL);
    ::waitpid(declined, nullptr, 0);

    const pid_t closed = start();
    result = install("stable", {"--yes"});
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("[Install] Closing running Talvermin IDE..."), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("(PID " + std::to_string(closed) + " at " + installedApp().string() + "); closing it (--yes)."),
              std::string::npos)
        << result.output;
    int status = 0;
    pid_t reaped = 0;
    for (int i = 0; i < 50 && (reaped = ::waitpid(closed, &status, WNOHANG)) == 0; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(reaped, closed) << "the running copy was not closed";
    if (reaped == closed) {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    } else {
        ::kill(closed, SIGKILL);
        ::waitpid(closed, nullptr, 0);
    }
    EXPECT_EQ(test::readFile(installedApp() / "Contents/Resources/version.txt"), "1.4.0");
}

namespace {

// Records what a run shows; runs a hook when the install stage begins.
class RecordingDisplay final : public PipelineDisplay {
public:
    std::function<void()> onInstalling;
    // Receives the running-application question; by default it is answered "no" at once.
    std::function<void(QuitQuestion)> onQuestion;

    void setStageStatus(InstallStage stage, std::string status, std::string) override {
        record(std::string(title(stage)) + ": " + status);
        if (stage == InstallStage::install && status.starts_with("Installing") && onInstalling) onInstalling();
    }
    void showDownloadStart(std::string version, std::string, UpdateManifestFile) override { record("download " + version); }
    void showProgress(std::int64_t, std::int64_t) override {}
    void showWaiting(std::string detail, bool begins) override {
        if (begins) record("waiting: " + detail);
    }
    void showLaunch(std::string version, fs::path) override { record("launch " + version); }
    void showFailure(std::exception_ptr error) override {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            end(std::string("failed: ") + e.what());
        }
    }
    void askToQuitRunningApp(QuitQuestion question) override {
        record("question");
        if (onQuestion) onQuestion(question);
        else question.answer(false);
    }
    void terminate(RunEnd end_) override { end(end_ == RunEnd::installed ? "installed" : "cancelled"); }

    std::string waitForEnd() {
        std::unique_lock lock(mutex_);
        ended_.wait_for(lock, 60s, [&] { return !ending_.empty(); });
        return ending_;
    }
    void reset() {
        std::lock_guard lock(mutex_);
        ending_.clear();
    }
    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    void record(std::string event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    void end(std::string how) {
        std::lock_guard lock(mutex_);
        events_.push_back(how);
        ending_ = std::move(how);
        ended_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable ended_;
    std::vector<std::string> events_;
    std::string ending_;
};

} // namespace

// The run control of the window, driven in-process: Retry and Cancel.
class Session : public Headless {
protected:
    void SetUp() override {
        Headless::SetUp();
        ::setenv("SSL_CERT_FILE", (suite_->dir / "tls-root.pem").c_str(), 1);
    }
    std::unique_ptr<InstallSession> session(const std::string& channel, RecordingDisplay& display,
                                            fs::path temporaryFolder = {},
                                            std::function<void(PipelineOptions&)> adjust = {}) {
        auto config = InstallerConfiguration::load(arguments(channel), {});
        const auto installerBundle = suite_->installer.parent_path().parent_path().parent_path();
        SystemContext context{ToolPaths::inFolder(installerBundle / "Contents/Helpers"), dir / "Applications",
                              dir / "home/Applications", installerBundle, test::testBundleIdentifier()};
        PipelineOptions options;
        options.launch = false;
        options.temporaryFolder = temporaryFolder.empty() ? dir / "tmp" : temporaryFolder;
        if (adjust) adjust(options);
        return std::make_unique<InstallSession>(config, context, display, options);
    }
};

TEST_F(Session, RetryStartsAFreshRunInANewFolder) {
    RecordingDisplay display;
    auto run = session("later", display);
    run->startInstall();
    const auto firstFolder = run->workingDir();
    EXPECT_TRUE(display.waitForEnd().starts_with("failed: Download server returned HTTP 404"));
    EXPECT_TRUE(workingFolders().empty());
    EXPECT_EQ(run->workingDir(), std::nullopt);

    // The release appears; Retry.
    publish("later");
    display.reset();
    run->startInstall();
    const auto secondFolder = run->workingDir();
    ASSERT_TRUE(firstFolder && secondFolder);
    EXPECT_NE(*firstFolder, *secondFolder);
    EXPECT_TRUE(secondFolder->filename().string().starts_with("talvermin-ide-installer-"));
    EXPECT_EQ(secondFolder->filename().string().size(), std::string("talvermin-ide-installer-").size() + 36);
    EXPECT_EQ(display.waitForEnd(), "installed");
    EXPECT_EQ(test::readFile(installedApp() / "Contents/Resources/version.txt"), "1.4.0");
    EXPECT_TRUE(workingFolders().empty());
}

// Cancel while the new bundle is being swapped in: the swap finishes (or never starts), and the
// run's end says which: installed (exit 0, nothing launched) or cancelled with the old copy.
TEST_F(Session, CancelNeverInterruptsTheSwap) {
    publish("big", "2.0", [](const fs::path& bundle) {
        for (int i = 0; i < 400; ++i) {
            test::writeFile(bundle / "Contents/Resources/files" / std::to_string(i), std::string(16384, static_cast<char>('a' + i % 26)));
        }
        test::sealBundle(bundle, suite_->vendorFiles);
    });
    // Working folder on another file system than the applications folder: the swap copies.
    const fs::path scratch = fs::exists("/dev/shm") ? fs::path("/dev/shm") / ("talvermin-swap-" + std::to_string(::getpid()))
                                                    : dir / "scratch";
    fs::create_directories(scratch); // a temporary folder is never made by the installer
    for (int delayMs : {0, 2, 5, 10, 20}) {
        fs::remove_all(dir / "Applications");
        const auto old = test::makeBundle(dir / "Applications", "Talvermin IDE.app");
        test::writeFile(old / "Contents/Resources/version.txt", "old");
        RecordingDisplay display;
        std::mutex mutex;
        std::condition_variable installing;
        bool reached = false;
        display.onInstalling = [&] {
            std::lock_guard lock(mutex);
            reached = true;
            installing.notify_all();
        };
        auto run = session("big", display, scratch);
        run->startInstall();
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(installing.wait_for(lock, 60s, [&] { return reached; }));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        run->cancel();
        const auto end = display.waitForEnd();
        // Whatever the moment, a whole application is in place, the end says which, and nothing
        // is left over.
        const auto version = test::readFile(installedApp() / "Contents/Resources/version.txt");
        EXPECT_TRUE(version == "old" || version == "2.0") << delayMs << " ms: '" << version << "'";
        EXPECT_EQ(end, version == "2.0" ? "installed" : "cancelled") << delayMs;
        if (version == "2.0") {
            EXPECT_TRUE(fs::exists(installedApp() / "Contents/Resources/files/399"));
            const auto events = display.events();
            EXPECT_NE(std::find(events.begin(), events.end(), "Install: Installed Talvermin IDE 2.0."), events.end());
            EXPECT_EQ(std::find(events.begin(), events.end(), "launch 2.0"), events.end());
        }
        // An old copy whose removal the cancel stopped waits, whole or in part, under its backup name.
        for (const auto& entry : fs::directory_iterator(dir / "Applications")) {
            const auto name = entry.path().filename().string();
            EXPECT_TRUE(name == "Talvermin IDE.app" || (version == "2.0" && name.starts_with("Talvermin IDE.app.prev.")))
                << delayMs << ": " << name;
        }
        run.reset();
        EXPECT_FALSE(fs::exists(scratch) && !fs::is_empty(scratch)) << delayMs;
    }
    fs::remove_all(scratch);
}

// A cancel placed exactly at each wait of a run, from the run's own thread: the run ends soon,
// reports the right end, leaves no working folder, and never kills the running application
// the user chose to keep.
TEST_F(Session, CancelAtEveryWait) {
    publish("stable");
    struct Case {
        RunWait wait;
        bool cancelWhileAsked = false; // cancel while the question is shown, not before it is posted
        std::string end = "cancelled";
        bool folderLocked = false; // another install holds the applications folder
    };
    const std::vector<Case> cases = {
        {RunWait::manifest},      {RunWait::download},  {RunWait::transferStart}, {RunWait::question},
        {RunWait::question, true}, {RunWait::politeClose}, {RunWait::swap, false, "installed"},
        {RunWait::swap, false, "cancelled", true},
    };
    for (const auto& c : cases) {
        const auto label = std::to_string(static_cast<int>(c.wait)) + (c.cancelWhileAsked ? " (asked)" : "") +
                           (c.folderLocked ? " (locked)" : "");
        FileDescriptor otherInstall;
        fs::remove_all(dir / "Applications");
        const auto old = test::makeBundle(dir / "Applications", "Talvermin IDE.app");
        fs::copy_file(FAKE_APP, old / "Contents/MacOS/talvermin-ide", fs::copy_options::overwrite_existing);
        test::writeFile(old / "Contents/Resources/version.txt", "old");
        // The old copy runs, and records the polite request to quit when it comes.
        const auto termRecord = dir / "term-record";
        fs::remove(termRecord);
        pid_t app = 0;
        const bool withRunningApp = c.wait == RunWait::question || c.wait == RunWait::politeClose;
        if (withRunningApp) {
            const std::string executable = (installedApp() / "Contents/MacOS/talvermin-ide").string();
            const std::string record = termRecord.string();
            char* argv[] = {const_cast<char*>(executable.c_str()), const_cast<char*>("--record-term"),
                            const_cast<char*>(record.c_str()), nullptr};
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
            ASSERT_EQ(::posix_spawn(&app, argv[0], &actions, nullptr, argv, environ), 0);
            posix_spawn_file_actions_destroy(&actions);
            for (int i = 0; i < 100 && MacSystemHelper::runningTargetApps(test::testBundleIdentifier()).empty(); ++i) {
                std::this_thread::sleep_for(20ms);
            }
        }

        RecordingDisplay display;
        InstallSession* current = nullptr;
        std::jthread canceller;
        // Only "Close & Install" lets the run go on; otherwise the question stays unanswered, so
        // that only the cancel can end the wait.
        display.onQuestion = [&](QuitQuestion question) {
            if (c.wait == RunWait::politeClose) question.answer(true);
            if (c.cancelWhileAsked) current->cancel();
        };
        auto run = session("stable", display, {}, [&](PipelineOptions& options) {
            options.terminateTimeoutSeconds = 30;
            options.beforeWait = [&, wait = c.wait](RunWait reached) {
                if (reached != wait || c.cancelWhileAsked) return;
                if (c.folderLocked) {
                    otherInstall.reset(::open((dir / "Applications").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                    ::flock(otherInstall.get(), LOCK_EX);
                }
                if (reached != RunWait::politeClose) return current->cancel();
                // Cancel once the polite request has reached the application: during the wait.
                canceller = std::jthread([&] {
                    for (int i = 0; i < 5000 && !fs::exists(termRecord); ++i) std::this_thread::sleep_for(2ms);
                    current->cancel();
                });
            };
        });
        current = run.get();
        const auto start = std::chrono::steady_clock::now();
        run->startInstall();
        EXPECT_EQ(display.waitForEnd(), c.end) << label;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s * test::slowBuildFactor) << label;
        EXPECT_TRUE(workingFolders().empty()) << label;
        EXPECT_EQ(test::readFile(installedApp() / "Contents/Resources/version.txt"), c.end == "installed" ? "1.4.0" : "old")
            << label;
        if (withRunningApp) {
            std::this_thread::sleep_for(200ms);
            EXPECT_EQ(::waitpid(app, nullptr, WNOHANG), 0) << label << ": the application the user kept was killed";
            ::kill(app, SIGKILL);
            ::waitpid(app, nullptr, 0);
        }
        canceller = {};
        run.reset();
    }
}
