/*
 * Sets up the world of a whole install in two layers and runs the installer in it. Certificates,
 * the sealed installer bundle and shared releases are made once per suite and reached through
 * suite_, which must be set before a fixture is constructed, because the server member takes its
 * identity from it. Each test adds its own folder and HTTPS server: publishing writes a zip and
 * then its manifest under www, the server hands them out, and the child process learns of both
 * through arguments() and environment(). The server's threads share the request log with the test
 * under requestsMutex.
 */
#include "installer_fixture.hpp"

#include <random>
#include <thread>

#include "talvermin/system/file_digest.hpp"
#include "talvermin/system/system_helper.hpp"
#include "zip_builder.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace talvermin::test {

std::string sha512Base64(const fs::path& file) { return toBase64(fileDigest(file, DigestAlgorithm::sha512)); }

std::string filledIn(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
    for (const auto& [name, value] : values) {
        const auto placeholder = "{" + name + "}";
        // The search goes on behind the inserted value, so a value that contains its own
        // placeholder cannot loop for ever. Pairs are applied in order, so a later one also fills
        // what an earlier value brought in: "{a}" with a = "x{b}" and then b = "1" becomes "x1".
        for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size())) {
            text.replace(at, placeholder.size(), value);
        }
    }
    return text;
}

InstallerFixture::Suite* InstallerFixture::suite_ = nullptr;

// The architecture becomes part of the zip names that publish() makes and is what expand() puts in
// for {arch}.
InstallerFixture::InstallerFixture() : arch(MacSystemHelper::detectHardwareArch()) {}

void InstallerFixture::SetUpTestSuite() {
    auto& s = *new Suite;
    suite_ = &s;
    // Two separate roots: this one vouches only for the update server and reaches the installer
    // through SSL_CERT_FILE, while the code root vouches for signatures and is put into the
    // installer bundle.
    s.tlsRoot = makeIdentity(certificateAuthority("TLS Root"));
    s.tlsServer = makeIdentity(loopbackServer(), &s.tlsRoot);
    s.codeRoot = makeIdentity(certificateAuthority("Code Root"));
    auto signer = [](const std::string& team, const Identity& issuer) {
        CertificateSpec spec;
        spec.commonName = "Developer " + team;
        spec.organizationalUnit = team;
        spec.codeSigning = true;
        return makeIdentity(spec, &issuer);
    };
    s.vendor = signer("VENDOR1", s.codeRoot);
    s.otherTeam = signer("OTHER22", s.codeRoot);
    s.strangerRoot = makeIdentity(certificateAuthority("Stranger Root"));
    // The same team name as the vendor but under a root that is not among the installer's trust
    // anchors; otherTeam is the reverse, a trusted root with another team. Each differs from the
    // vendor in one respect only.
    s.strangerVendor = signer("VENDOR1", s.strangerRoot);
    s.tlsRoot.writeCertificate(s.dir / "tls-root.pem");
    s.vendorFiles = writeSigningFiles(s.dir.path(), "vendor", s.vendor);

    // The installer bundle, signed by the vendor, trusting the vendor's root.
    const auto contents = s.dir / "Talvermin IDE Installer.app/Contents";
    fs::create_directories(contents / "MacOS");
    fs::create_directories(contents / "Helpers");
    writeFile(contents / "Info.plist",
              "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
              "<string>com.talvermin.installer</string><key>CFBundleExecutable</key>"
              "<string>talvermin-installer</string></dict></plist>");
    fs::copy_file(INSTALLER, contents / "MacOS/talvermin-installer");
    fs::copy_file(PAUSED_INSTALLER, contents / "MacOS/paused-installer");
    for (const char* tool : {"ditto", "codesign", "spctl", "xattr"}) {
        fs::copy_file(helpersFolder() / tool, contents / "Helpers" / tool);
    }
    s.codeRoot.writeCertificate(contents / "Helpers/trust-anchors.pem");
    // Sealed last, when the executables, the helpers and the trust anchors are all in place; a
    // file added or changed later would not be covered by the seal.
    sealBundle(s.dir / "Talvermin IDE Installer.app", s.vendorFiles);
    s.installer = contents / "MacOS/talvermin-installer";
    s.pausedInstaller = contents / "MacOS/paused-installer";
}

void InstallerFixture::TearDownTestSuite() {
    // The pointer is one static for all suites built on this fixture, so each suite frees its own
    // before the next one fills it.
    delete suite_;
    suite_ = nullptr;
}

void InstallerFixture::SetUp() {
    // The copies these tests start carry this process's own bundle identifier, and their
    // installs look for that one only: a Talvermin IDE running elsewhere is never seen.
    fs::create_directories(dir / "www");
    // The folder has to exist before it can be mounted, so www is made first; what publish()
    // writes there later is served as it stands.
    ASSERT_TRUE(server.routes().set_mount_point("/updates", (dir / "www").string()));
    server.routes().Get(R"(/slow/(.*))", [this](const httplib::Request& request, httplib::Response& response) {
        const auto file = dir / "www" / request.matches[1].str();
        // Shared ownership, because the content provider is called after this handler has
        // returned.
        const auto body = std::make_shared<std::string>(readFile(file));
        response.set_content_provider(body->size(), "application/zip",
                                      [this, body](size_t offset, size_t, httplib::DataSink& sink) {
                                          // Each call sends at most 16 KiB after a pause, so 2 MiB
                                          // take 128 calls and at least 6.4 seconds. Returning
                                          // false breaks off the transfer, which lets a test end
                                          // in the middle of a download.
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
            // The key is the whole path with its seconds, so "/busy/1/a" and "/busy/2/a" are each
            // refused once. The lock covers the set alone, not the reading of the file.
            first = busyAnswered.insert(request.path).second;
        }
        if (first) {
            response.status = 503;
            response.set_header("Retry-After", request.matches[1].str());
            return;
        }
        response.set_content(readFile(dir / "www" / request.matches[2].str()), "application/octet-stream");
    });
    // The published files in bursts: 256 KiB a second, each burst in four pieces 20 ms apart.
    server.routes().Get(R"(/bursts/(.*))", [this](const httplib::Request& request, httplib::Response& response) {
        const auto body = std::make_shared<std::string>(readFile(dir / "www" / request.matches[1].str()));
        response.set_content_provider(body->size(), "application/zip",
                                      [this, body](size_t offset, size_t, httplib::DataSink& sink) {
                                          constexpr std::size_t burst = 256 << 10, piece = burst / 4;
                                          // A burst is 262144 bytes in pieces of 65536: 940 ms
                                          // before its first piece and 20 ms before each of the
                                          // other three make one second. Offset 0 is left out so
                                          // that the first burst starts at once.
                                          std::this_thread::sleep_for(offset > 0 && offset % burst == 0 ? 940ms : 20ms);
                                          if (stopping) return false;
                                          return sink.write(body->data() + offset, std::min(piece, body->size() - offset));
                                      });
    });
    // The published files again, compressed whether the client asked for it or not.
    server.routes().Get(R"(/compressed/(.*))", [this](const httplib::Request& request, httplib::Response& response) {
        response.set_header("Content-Encoding", "gzip");
        // The body sent differs from the file on disk, whose digest and size the manifest gives,
        // until the client unpacks it.
        response.set_content(gzipCompressed(readFile(dir / "www" / request.matches[1].str())), "application/octet-stream");
    });
    // Called on the server's threads, hence the lock, which requestsFor() takes as well. The time
    // noted is that of this call.
    server.routes().set_logger([this](const httplib::Request& request, const httplib::Response&) {
        std::lock_guard lock(requestsMutex);
        requests.push_back({request.path, std::chrono::steady_clock::now()});
    });
    server.start();
    fs::create_directories(dir / "tmp");
    // The other folders that environment() names, home/Applications and state, are not made here.
    fs::create_directories(dir / "Applications");
}

void InstallerFixture::TearDown() {
    // Set before the stop, which joins the server's thread and might otherwise wait for a slow
    // transfer to run out. The stop cannot be left to the server's destructor: the handlers use
    // members declared after the server, and those are destroyed before it.
    stopping = true;
    server.stop();
}

namespace {

// Makes the release's bundle in `source` (sealed by the vendor unless `prepare` seals it) and its
// zip in `folder`; returns the zip's name.
std::string makeRelease(const fs::path& source, const fs::path& folder, const std::string& version,
                        const std::string& arch, const std::function<void(const fs::path&)>& prepare,
                        const SigningFiles& vendor) {
    const auto bundle = makeBundle(source, "Talvermin IDE.app");
    fs::copy_file(DEMO_APP, bundle / "Contents/MacOS/talvermin-ide", fs::copy_options::overwrite_existing);
    writeFile(bundle / "Contents/Resources/version.txt", version);
    // A given `prepare` has to seal the bundle itself, as nothing is sealed after it. It runs when
    // the executable and version.txt are in place and before the zip is made, so its seal covers
    // both and is packed with them.
    if (prepare) prepare(bundle);
    else sealBundle(bundle, vendor);
    fs::create_directories(folder);
    // publishShared() and publishSlowly() build this name again by themselves, so the three must
    // stay alike.
    const std::string zip = "Talvermin-IDE-" + version + "-mac-" + arch + ".zip";
    ZipBuilder().tree(bundle).write(folder / zip);
    return zip;
}

} // namespace

void InstallerFixture::publish(const std::string& channel, const std::string& version, const Prepare& prepare,
                               const Manifest& manifest) {
    const auto zip = makeRelease(dir / "src" / channel, dir / "www" / channel, version, arch, prepare, suite_->vendorFiles);
    // Comes after the zip, since its digest and size are read from the finished file.
    writeManifest(channel, version, zip, manifest);
}

fs::path InstallerFixture::publishShared(const std::string& channel, const std::string& version, const Prepare& prepare,
                                         const Manifest& manifest) {
    // Only the first call for a channel inserts an entry and builds the release; later calls
    // ignore their `prepare`. One with another version would look for a zip that was not made, and
    // the copy below would throw.
    auto [entry, added] = suite_->sharedReleases.try_emplace(channel, suite_->dir / "releases" / channel);
    const auto& shared = entry->second;
    const std::string zip = "Talvermin-IDE-" + version + "-mac-" + arch + ".zip";
    if (added) makeRelease(shared / "src", shared / "www", version, arch, prepare, suite_->vendorFiles);
    fs::create_directories(dir / "www" / channel);
    // Each test gets a copy in its own www, where its server looks and where its manifest can
    // differ from those of other tests.
    fs::copy_file(shared / "www" / zip, dir / "www" / channel / zip);
    writeManifest(channel, version, zip, manifest);
    return shared / "src/Talvermin IDE.app";
}

void InstallerFixture::writeManifest(const std::string& channel, const std::string& version, const std::string& zip,
                                     const Manifest& manifest) {
    const auto folder = dir / "www" / channel;
    const auto sha = sha512Base64(folder / zip);
    const auto size = static_cast<std::int64_t>(fs::file_size(folder / zip));
    // A custom manifest is handed the true name, digest and size, so a test can falsify one of
    // them and keep the rest right.
    writeFile(folder / "latest-mac.yml", manifest ? manifest(zip, sha, size)
                                                  : "version: " + version + "\nfiles:\n  - url: " + zip + "\n    sha512: " +
                                                        sha + "\n    size: " + std::to_string(size) + "\n");
}

InstallerFixture::Prepare InstallerFixture::withRandomPayload(std::size_t size, unsigned seed) {
    // The generator is seeded inside, so the same seed and size give the same bytes each time. The
    // payload is written before the seal, and suite_ is read when the function runs, not when it
    // is made.
    return [size, seed](const fs::path& bundle) {
        std::mt19937 random(seed);
        std::string payload(size, '\0');
        for (auto& c : payload) c = static_cast<char>(random());
        writeFile(bundle / "Contents/Resources/payload.bin", payload);
        sealBundle(bundle, suite_->vendorFiles);
    };
}

void InstallerFixture::publishSlowly() {
    publish("slow", "2.0", withRandomPayload(2 << 20, 1));
    const auto zip = "Talvermin-IDE-2.0-mac-" + arch + ".zip";
    // Replaces the manifest that publish() just wrote with one that has no size and gives a full
    // URL. In "/slow/slow/" the first part is the route and the second the channel, so the
    // manifest arrives at once and only the zip is slow.
    writeFile(dir / "www/slow/latest-mac.yml", "version: 2.0\nfiles:\n  - url: " + server.url("/slow/slow/" + zip) +
                                                   "\n    sha512: " + sha512Base64(dir / "www/slow" / zip) + "\n");
}

std::vector<std::string> InstallerFixture::environment() const {
    // These entries keep the installer inside the test's folder and let it trust the test server;
    // logFile() relies on the XDG_STATE_HOME given here.
    return {"TMPDIR=" + (dir / "tmp").string(), "SSL_CERT_FILE=" + (suite_->dir / "tls-root.pem").string(),
            "TALVERMIN_APPLICATIONS_DIR=" + (dir / "Applications").string(),
            "TALVERMIN_USER_APPLICATIONS_DIR=" + (dir / "home/Applications").string(),
            "TALVERMIN_DEMO_LOG=" + (dir / "launched.log").string(), "TALVERMIN_DEMO_STAY=0",
            "TALVERMIN_APPLICATION_IDENTIFIER=" + testBundleIdentifier(), "LC_ALL=C.UTF-8", "TERM=xterm",
            "XDG_STATE_HOME=" + (dir / "state").string()};
}

std::vector<std::string> InstallerFixture::arguments(const std::string& channel, std::vector<std::string> extra) const {
    std::vector<std::string> all{"--headless", "--channel=" + channel, "--updates-url=" + server.url("/updates")};
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
}

ChildProcess InstallerFixture::startInstaller(const std::vector<std::string>& arguments,
                                              const std::vector<std::string>& environment,
                                              const fs::path& program) const {
    // Standard output stays inherited, so what the test reads as output is standard error alone.
    return ChildProcess(program.empty() ? suite_->installer : program, arguments,
                        {.environment = environment, .standardError = Sink::pipe()});
}

Finished InstallerFixture::install(const std::string& channel, std::vector<std::string> extra,
                                   std::vector<std::string> environmentChanges) {
    auto env = environment();
    env.insert(env.end(), environmentChanges.begin(), environmentChanges.end());
    return startInstaller(arguments(channel, std::move(extra)), env).finish();
}

std::vector<std::string> InstallerFixture::workingFolders() const {
    std::vector<std::string> names;
    std::error_code error;
    // With the error code, a tmp folder that cannot be opened gives an empty list instead of an
    // exception.
    for (const auto& entry : fs::directory_iterator(dir / "tmp", error)) names.push_back(entry.path().filename());
    return names;
}

// Three steps up from X.app/Contents/MacOS/talvermin-installer lead to X.app.
fs::path InstallerFixture::installerBundle() const { return suite_->installer.parent_path().parent_path().parent_path(); }

fs::path InstallerFixture::installerWithHangingHelper(const std::string& tool, const fs::path& marker) {
    const auto bundle = dir / ("Installer with a hanging " + tool + ".app");
    fs::copy(installerBundle(), bundle, fs::copy_options::recursive);
    // The process ID goes to a ".new" file that is then renamed, so whoever sees the marker finds
    // it complete. Because of exec, sleep keeps the ID that was written, and a signal to that ID
    // reaches the hanging process itself.
    writeFile(bundle / "Contents/Helpers" / tool, "#!/bin/sh\necho $$ > '" + marker.string() + ".new'\nmv '" +
                                                      marker.string() + ".new' '" + marker.string() + "'\nexec sleep 60\n");
    return bundle / "Contents/MacOS/talvermin-installer";
}

ChildProcess InstallerFixture::startInstalledApp(const std::vector<std::string>& arguments) {
    ChildProcess app(installedApp() / "Contents/MacOS/talvermin-ide", arguments, {.standardOutput = Sink::discarded()});
    // Looks up to 100 times, 20 ms apart, so for about two seconds; after that the child is
    // returned even if it was not seen.
    for (int i = 0; i < 100 && MacSystemHelper::runningTargetApps(testBundleIdentifier()).empty(); ++i) {
        std::this_thread::sleep_for(20ms);
    }
    return app;
}

std::string InstallerFixture::expand(const std::string& text, std::vector<std::pair<std::string, std::string>> more) const {
    // The built-in values go behind `more`, so a value in `more` may itself contain {dir} or
    // {port}, and a name given in both takes its value from `more`.
    more.insert(more.end(), {{"dir", dir.path().string()},
                             {"arch", arch},
                             {"port", std::to_string(server.port())},
                             {"updates", server.url("/updates")}});
    return filledIn(text, more);
}

std::vector<std::string> InstallerFixture::expand(const std::vector<std::string>& texts,
                                                  const std::vector<std::pair<std::string, std::string>>& more) const {
    std::vector<std::string> expanded;
    for (const auto& text : texts) expanded.push_back(expand(text, more));
    return expanded;
}

std::vector<InstallerFixture::Request> InstallerFixture::requestsFor(std::string_view ending) {
    std::lock_guard lock(requestsMutex);
    std::vector<Request> found;
    for (const auto& request : requests) {
        // Matching by ending finds a file whichever route served it: "latest-mac.yml" fits both
        // "/updates/..." and "/busy/1/...". Copies are returned in the order logged, repeats
        // included, as the server may still be adding to the list.
        if (request.path.ends_with(ending)) found.push_back(request);
    }
    return found;
}

} // namespace talvermin::test
