// The window's run control with real runs: Cancel, Close, closing the window, a signal and the
// controller's end, each while the run waits on a real HTTPS server that never answers, and
// the running-application question. The main thread never waits for the pipeline.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>

#include <QApplication>
#include <QTimer>
#include <atomic>
#include <thread>

#include "certificates.hpp"
#include "dark_alert.hpp"
#include "https_server.hpp"
#include "installer_window.hpp"
#include "temp_dir.hpp"
#include "timing.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace talvermin;
using namespace talvermin::qt;

namespace {

class WindowRun : public ::testing::Test {
protected:
    void SetUp() override {
        root.writeCertificate(dir / "ca.pem");
        ::setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);
        // The manifest never comes.
        server.routes().Get("/u/stable/latest-mac.yml", [this](const httplib::Request&, httplib::Response& response) {
            response.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink&) {
                while (!stopping) std::this_thread::sleep_for(10ms);
                return false;
            });
        });
        server.start();
        fs::create_directories(dir / "tmp");
    }
    void TearDown() override {
        stopping = true;
        server.stop();
        ::unsetenv("SSL_CERT_FILE");
    }

    std::unique_ptr<InstallerWindowController> controller(const std::string& credentials = {}) {
        auto updates = server.url("/u");
        if (!credentials.empty()) updates.insert(updates.find("://") + 3, credentials + "@");
        auto config = InstallerConfiguration::load({"installer", "--updates-url=" + updates}, {});
        SystemContext context{ToolPaths::inFolder("/nonexistent"), dir / "Applications", dir / "home/Applications", {}};
        PipelineOptions options;
        options.temporaryFolder = dir / "tmp";
        options.beforeWait = [this](RunWait wait) {
            if (wait == RunWait::manifest) waiting = true;
        };
        return std::make_unique<InstallerWindowController>(config, context, options);
    }

    // Starts a run and lets it reach the manifest fetch, where it waits for ever.
    std::unique_ptr<InstallerWindowController> waitingRun(const std::string& credentials = {}) {
        auto window = controller(credentials);
        window->window()->show();
        window->startInstall();
        for (int i = 0; i < 500 && !waiting; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(waiting);
        std::this_thread::sleep_for(50ms); // into the fetch itself
        return window;
    }

    bool workingFolderLeft() { return !fs::is_empty(dir / "tmp"); }

    // The application's event loop until the controller quits it; 99 when it never does.
    static int runUntilQuit() {
        QTimer::singleShot(10s * test::slowBuildFactor, [] { QCoreApplication::exit(99); });
        return QCoreApplication::exec();
    }

    test::TempDir dir;
    test::Identity root = test::makeIdentity(test::certificateAuthority("UI Root"));
    test::Identity serverIdentity = test::makeIdentity(test::loopbackServer(), &root);
    test::HttpsServer server{serverIdentity};
    std::atomic<bool> stopping{false};
    std::atomic<bool> waiting{false};
};

} // namespace

// The update server's user name and password go to the server, never onto the screen, into
// a tooltip or into what Copy gives.
TEST_F(WindowRun, CredentialsInTheUpdatesAddressAreNeverShown) {
    auto window = waitingRun("installer:Secret9");
    QCoreApplication::processEvents();
    EXPECT_EQ(window->detailLabel()->text().toStdString(), server.url("/u"));
    window->copyReport();
    for (const auto& shown : {window->statusLabel()->text(), window->detailLabel()->text(), window->detailLabel()->toolTip(),
                              QGuiApplication::clipboard()->text(), window->window()->windowTitle()}) {
        EXPECT_FALSE(shown.contains("Secret9")) << shown.toStdString();
        EXPECT_FALSE(shown.contains("installer:")) << shown.toStdString();
    }
    window->actionButton()->click();
    EXPECT_EQ(runUntilQuit(), 3);
}

// Cancel, closing the window and a signal all stop the run without the main thread waiting,
// and the installer quits (status 3) once the run has ended, its working folder gone.
TEST_F(WindowRun, EveryWayToCancelQuitsWhenTheRunHasEnded) {
    const std::vector<std::pair<std::string, std::function<void(InstallerWindowController&)>>> ways = {
        {"Cancel button", [](InstallerWindowController& w) { w.actionButton()->click(); }},
        {"window closed", [](InstallerWindowController& w) { w.window()->close(); }},
        {"signal", [](InstallerWindowController& w) { w.handleSignal(); }},
    };
    for (const auto& [name, cancel] : ways) {
        waiting = false;
        auto window = waitingRun();
        ASSERT_TRUE(workingFolderLeft()) << name;
        const auto start = std::chrono::steady_clock::now();
        cancel(*window);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 16ms * test::slowBuildFactor) << name << ": the main thread waited";
        EXPECT_TRUE(window->window()->isVisible()) << name; // until the run has ended
        EXPECT_EQ(runUntilQuit(), 3) << name;
        EXPECT_FALSE(workingFolderLeft()) << name;
    }
}

// The controller going away in the middle of a run (the process ending) ends the run first,
// within bounds, and removes its folder.
TEST_F(WindowRun, TheControllerEndsARunThatIsWaiting) {
    auto window = waitingRun();
    const auto start = std::chrono::steady_clock::now();
    window.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s * test::slowBuildFactor);
    EXPECT_FALSE(workingFolderLeft());
}

// The question is open without a nested loop; a cancel closes it with "no", and a question that
// arrives after a cancel is answered "no" without being shown.
TEST_F(WindowRun, TheQuestionAndCancel) {
    auto window = controller();
    window->window()->show();
    std::stop_source run;

    QuitQuestion yes(run.get_token());
    std::thread([&] { window->askToQuitRunningApp(yes); }).join();
    QCoreApplication::processEvents();
    auto* shown = dynamic_cast<DarkAlert*>(window->openQuestion());
    ASSERT_NE(shown, nullptr);
    EXPECT_TRUE(shown->isVisible());
    shown->defaultButton()->click();
    EXPECT_TRUE(yes.waitForAnswer()); // answered already: returns at once

    QuitQuestion asked(run.get_token());
    std::thread([&] { window->askToQuitRunningApp(asked); }).join();
    QCoreApplication::processEvents();
    ASSERT_NE(window->openQuestion(), nullptr);
    window->handleCancelOrClose();
    QCoreApplication::processEvents();
    EXPECT_EQ(window->openQuestion(), nullptr);
    EXPECT_FALSE(asked.waitForAnswer());

    QuitQuestion late(run.get_token());
    std::thread([&] { window->askToQuitRunningApp(late); }).join();
    QCoreApplication::processEvents();
    EXPECT_EQ(window->openQuestion(), nullptr);
    EXPECT_FALSE(late.waitForAnswer());
}
