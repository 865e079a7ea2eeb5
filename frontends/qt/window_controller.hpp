#pragma once
// The window's controller: the stage-status display, the displays of a run, and Cancel, Close,
// Retry and Copy over the core's InstallSession. Display operations may be called from any
// thread; they reach the views through the Qt event loop and do nothing once the controller has
// gone.

#include <QObject>
#include <QPointer>
#include <memory>

#include "look.hpp"
#include "talvermin/pipeline/install_session.hpp"
#include "talvermin/pipeline/logged_display.hpp"
#include "views.hpp"
#include "window_layout.hpp"

namespace talvermin::qt {

class InstallerWindow;

class InstallerWindowController : public QObject, public PipelineDisplay {
public:
    // With `log`, what the run shows is written there too, and a failure's Copy names the file.
    InstallerWindowController(InstallerConfiguration config, SystemContext context, PipelineOptions options = {},
                              SupportLog* log = nullptr);
    ~InstallerWindowController() override;

    InstallerWindow* window() const { return window_.get(); }
    void showWindow();

    // Run control, on the main thread. None of them waits for the pipeline: Cancel asks the run
    // to stop, and the installer quits when the run reports its end, or gives the run up after
    // the grace time (never during the application swap). A second Cancel (or signal) gives up
    // at once.
    void startInstall();
    void handleCancelOrClose();
    void handleRetry();
    // SIGINT, SIGTERM or SIGHUP arrived: a Cancel, or a Close after a failure.
    void handleSignal() { handleCancelOrClose(); }

    // PipelineDisplay: callable from any thread.
    void setStageStatus(InstallStage stage, std::string status, std::string detail) override;
    void showDownloadStart(std::string version, std::string arch, UpdateManifestFile entry) override;
    void showProgress(std::int64_t total, std::int64_t written) override;
    void showWaiting(std::string detail, bool begins) override;
    void showLaunch(std::string version, std::filesystem::path installedApp) override;
    void showFailure(std::exception_ptr error) override;
    void askToQuitRunningApp(QuitQuestion question) override;
    void terminate(RunEnd end) override;

    // The views, for tests and screenshots.
    PipelineStepView* pipelineView() const { return views_.pipeline; }
    RororizoProgressBar* progressBar() const { return views_.progressBar; }
    RororizoButton* actionButton() const { return views_.action; }
    RororizoButton* retryButton() const { return views_.retry; }
    TextLabel* statusLabel() const { return views_.status; }
    TextLabel* detailLabel() const { return views_.detail; }
    TextLabel* percentLabel() const { return views_.percent; }
    TextLabel* archLabel() const { return views_.arch; }
    QWidget* channelBadge() const { return views_.channelBadge; }
    InstallStage currentStage() const { return currentStage_; }
    // The running-application question while it is open.
    QWidget* openQuestion() const { return question_; }
    WindowLook look() const { return look_; }
    bool isEdge() const { return look_ == WindowLook::edge; }

    // What the window shows, in one line: "[Stage] status — detail", or after a failure
    // "Installation failed at Stage: message". The Copy action puts it on the clipboard.
    QString report() const;
    void copyReport() const;

    // Saves a picture of the window at each moment of a run (check, download, failure,
    // launch) into `folder`: how the screenshots of the documentation are made.
    void setSnapshotFolder(std::filesystem::path folder) { snapshotFolder_ = std::move(folder); }

private:
    void connectViews();
    void snapshot(const std::string& moment);
    void giveUpUnlessEnding();
    // Runs `work` on the main thread later, unless the controller has gone by then.
    template <typename Work>
    void onMainThread(Work work);

    const InstallerConfiguration config_;
    const WindowLook look_;
    std::unique_ptr<InstallerWindow> window_;
    const WindowViews views_;
    SupportLog* log_;
    std::unique_ptr<LoggedDisplay> logged_; // before the session, which shows through it
    std::unique_ptr<InstallSession> session_;
    InstallStage currentStage_ = InstallStage::check;
    bool runEnded_ = false;
    bool cancelling_ = false;
    QPointer<QWidget> question_;
    std::filesystem::path snapshotFolder_;
    bool downloadSnapshotTaken_ = false;
};

} // namespace talvermin::qt
