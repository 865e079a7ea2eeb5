#pragma once
// The installer's world for tests that run whole installs: a signed installer bundle with its
// helper programs, a real HTTPS update server on loopback that publishes real signed releases,
// and the folders the installer is pointed at instead of the machine's own.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bundles.hpp"
#include "certificates.hpp"
#include "child_process.hpp"
#include "https_server.hpp"
#include "temp_dir.hpp"

namespace talvermin::test {

// The SHA-512 digest of the file, in base64 as the manifest gives it.
std::string sha512Base64(const std::filesystem::path& file);

// `text` with each `{name}` of `values` replaced by its value.
std::string filledIn(std::string text, const std::vector<std::pair<std::string, std::string>>& values);

// Names the cases of a table (TEST_P) by their `name`.
inline constexpr auto byRowName = [](const auto& info) { return std::string(info.param.name); };

class InstallerFixture : public ::testing::Test {
protected:
    // Makes a release's bundle ready: fills it and seals it (with the vendor's seal, say).
    using Prepare = std::function<void(const std::filesystem::path& bundle)>;
    // The manifest's text, from the zip's name, its digest and its size.
    using Manifest = std::function<std::string(const std::string& zip, const std::string& sha, std::int64_t size)>;

    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    // Publishes a release on `channel`: the bundle made by `prepare` (signed by the vendor unless
    // it signs itself), its zip, and a manifest made by `manifest` from the zip's name and digest.
    void publish(const std::string& channel, const std::string& version = "1.4.0", const Prepare& prepare = {},
                 const Manifest& manifest = {});
    // The same, but the bundle and its zip are made once for all the tests of the suite (the
    // rows of a table) that publish `channel`, which they must all make alike: only the manifest
    // is written for each test. Returns the bundle.
    std::filesystem::path publishShared(const std::string& channel, const std::string& version = "1.4.0",
                                        const Prepare& prepare = {}, const Manifest& manifest = {});
    // Makes `prepare` for publish(): the bundle gets `size` random bytes (which no zip can
    // shrink) in Contents/Resources/payload.bin, then the vendor's seal.
    static Prepare withRandomPayload(std::size_t size, unsigned seed);
    // Publishes on "slow" a 2 MiB release that the server sends 16 KiB every 50 ms.
    void publishSlowly();

    std::vector<std::string> environment() const;
    std::filesystem::path logFile() const { return dir / "state/talvermin-ide-installer/install.log"; }
    std::vector<std::string> arguments(const std::string& channel, std::vector<std::string> extra = {}) const;
    // Runs the suite's installer to its end, with its standard error read.
    Finished install(const std::string& channel, std::vector<std::string> extra = {},
                     std::vector<std::string> environmentChanges = {});
    // Starts `program` (the suite's installer unless given) with its standard error read.
    ChildProcess startInstaller(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                                const std::filesystem::path& program = {}) const;

    std::vector<std::string> workingFolders() const;
    std::filesystem::path installedApp() const { return dir / "Applications/Talvermin IDE.app"; }
    std::filesystem::path installerBundle() const;
    // An installer bundle like the suite's, whose helper `tool` is a script that writes its
    // process ID into `marker` and then hangs.
    std::filesystem::path installerWithHangingHelper(const std::string& tool, const std::filesystem::path& marker);
    // Starts the old copy's executable, as the user would, with `arguments`; returns once the
    // installer can see it running.
    ChildProcess startInstalledApp(const std::vector<std::string>& arguments);

    // `text` with {dir} (this test's folder), {arch}, {port} (the update server's) and
    // {updates} (the updates URL) filled in, and `more`.
    std::string expand(const std::string& text, std::vector<std::pair<std::string, std::string>> more = {}) const;
    std::vector<std::string> expand(const std::vector<std::string>& texts,
                                    const std::vector<std::pair<std::string, std::string>>& more = {}) const;

    struct Suite {
        TempDir dir;
        Identity tlsRoot, tlsServer, codeRoot, vendor, otherTeam, strangerRoot, strangerVendor;
        SigningFiles vendorFiles;
        std::filesystem::path installer, pausedInstaller;
        std::map<std::string, std::filesystem::path> sharedReleases; // channel -> its folder
    };
    static Suite* suite_;

    TempDir dir;
    HttpsServer server{suite_->tlsServer};
    std::atomic<bool> stopping{false};
    // What the server was asked for, and when.
    struct Request {
        std::string path;
        std::chrono::steady_clock::time_point at;
    };
    std::vector<Request> requestsFor(std::string_view ending);
    std::mutex requestsMutex;
    std::vector<Request> requests;
    std::set<std::string> busyAnswered;
    const std::string arch;

    InstallerFixture();

private:
    void writeManifest(const std::string& channel, const std::string& version, const std::string& zip,
                       const Manifest& manifest);
};

} // namespace talvermin::test
