// The install session driven in this process, as the window drives it: Retry and Cancel,
// against a real HTTPS update server, real signed releases and the real helper programs.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <thread>

#include "installer_fixture.hpp"
#include "talvermin/pipeline/install_session.hpp"
#include "talvermin/system/file_descriptor.hpp"
#include "talvermin/system/system_helper.hpp"
#include "timing.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace talvermin;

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
class Session : public test::InstallerFixture {
protected:
    void SetUp() override {
        InstallerFixture::SetUp();
        ::setenv("SSL_CERT_FILE", (suite_->dir / "tls-root.pem").c_str(), 1);
    }
    std::unique_ptr<InstallSession> session(const std::string& channel, RecordingDisplay& display,
                                            fs::path temporaryFolder = {},
                                            std::function<void(PipelineOptions&)> adjust = {}) {
        auto config = InstallerConfiguration::load(arguments(channel), {});
        SystemContext context{ToolPaths::inFolder(installerBundle() / "Contents/Helpers"), dir / "Applications",
                              dir / "home/Applications", installerBundle(), test::testBundleIdentifier()};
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

class CancelNeverInterruptsTheSwap : public Session, public ::testing::WithParamInterface<int> {};

// Cancel while the new bundle is being swapped in: the swap finishes (or never starts), and the
// run's end says which: installed (exit 0, nothing launched) or cancelled with the old copy.
TEST_P(CancelNeverInterruptsTheSwap, WhateverItsMoment) {
    const int delayMs = GetParam();
    publishShared("big", "2.0", [](const fs::path& bundle) {
        for (int i = 0; i < 400; ++i) {
            test::writeFile(bundle / "Contents/Resources/files" / std::to_string(i), std::string(16384, static_cast<char>('a' + i % 26)));
        }
        test::sealBundle(bundle, suite_->vendorFiles);
    });
    // Working folder on another file system than the applications folder: the swap copies.
    const fs::path scratch = fs::exists("/dev/shm") ? fs::path("/dev/shm") / ("talvermin-swap-" + std::to_string(::getpid()))
                                                    : dir / "scratch";
    fs::create_directories(scratch); // a temporary folder is never made by the installer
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
    fs::remove_all(scratch);
}

INSTANTIATE_TEST_SUITE_P(Session, CancelNeverInterruptsTheSwap, ::testing::Values(0, 2, 5, 10, 20),
                         [](const auto& row) { return "After" + std::to_string(row.param) + "ms"; });

namespace {

struct CancelAt {
    const char* name;
    RunWait wait;
    bool cancelWhileAsked = false; // cancel while the question is shown, not before it is posted
    std::string end = "cancelled";
    bool folderLocked = false; // another install holds the applications folder
};

const CancelAt cancelsAt[] = {
    {"Manifest", RunWait::manifest},
    {"Download", RunWait::download},
    {"TransferStart", RunWait::transferStart},
    {"Question", RunWait::question},
    {"QuestionShown", RunWait::question, true},
    {"PoliteClose", RunWait::politeClose},
    {"Swap", RunWait::swap, false, "installed"},
    {"SwapWithTheFolderLocked", RunWait::swap, false, "cancelled", true},
};

} // namespace

class CancelAtEveryWait : public Session, public ::testing::WithParamInterface<CancelAt> {};

// A cancel placed exactly at each wait of a run, from the run's own thread: the run ends soon,
// reports the right end, leaves no working folder, and never kills the running application
// the user chose to keep.
TEST_P(CancelAtEveryWait, EndsTheRunAndKeepsTheApplication) {
    const auto& c = GetParam();
    publishShared("stable");
    const auto label = std::to_string(static_cast<int>(c.wait)) + (c.cancelWhileAsked ? " (asked)" : "") +
                       (c.folderLocked ? " (locked)" : "");
    FileDescriptor otherInstall;
    const auto old = test::makeBundle(dir / "Applications", "Talvermin IDE.app");
    fs::copy_file(FAKE_APP, old / "Contents/MacOS/talvermin-ide", fs::copy_options::overwrite_existing);
    test::writeFile(old / "Contents/Resources/version.txt", "old");
    // The old copy runs, and records the polite request to quit when it comes.
    const auto termRecord = dir / "term-record";
    std::optional<test::ChildProcess> app;
    if (c.wait == RunWait::question || c.wait == RunWait::politeClose) {
        app.emplace(startInstalledApp({"--record-term", termRecord.string()}));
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
    if (app) {
        std::this_thread::sleep_for(200ms);
        EXPECT_TRUE(app->running()) << label << ": the application the user kept was killed";
        app.reset();
    }
    canceller = {};
    run.reset();
}

INSTANTIATE_TEST_SUITE_P(Session, CancelAtEveryWait, ::testing::ValuesIn(cancelsAt), test::byRowName);
