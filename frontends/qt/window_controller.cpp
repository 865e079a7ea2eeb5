/*
 * Joins the installer window to the install session that does the work. The session reports
 * through the display methods, which touch no view directly: each queues its change for the
 * controller's own thread, so the views and the flags runEnded_ and cancelling_ change there, in
 * the order the calls were queued. In the other direction the buttons start, cancel or abandon the
 * session. A run ends in a failure that offers Retry and Close, or in an exit of the event loop:
 * code 0 when installed, 1 for Close after a failure, 3 otherwise.
 */
#include "window_controller.hpp"

#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QScreen>
#include <QShortcut>
#include <QTimer>

#include "dark_alert.hpp"
#include "installer_icon.hpp"
#include "installer_window.hpp"
#include "shown_text.hpp"
#include "talvermin/pipeline/progress_text.hpp"
#include "theme.hpp"

namespace talvermin::qt {

// Members are initialised in the order the class declares them, whatever the order here: config_
// must come before look_, and config_, look_ and window_ before views_, which is built from all
// three.
InstallerWindowController::InstallerWindowController(InstallerConfiguration config, SystemContext context,
                                                     PipelineOptions options, SupportLog* log)
    : config_(std::move(config)), look_(lookForChannel(config_.channel)), window_(std::make_unique<InstallerWindow>()),
      views_(layOutWindow(*window_, config_, look_, installerIcon())), log_(log) {
    connectViews();
    window_->setActions([this] { handleCancelOrClose(); },
                        [this] {
                            // a hidden Retry does not answer Return
                            if (views_.retry->isVisible()) handleRetry();
                        });
    if (log_ != nullptr) logged_ = std::make_unique<LoggedDisplay>(*this, *log_);
    // With a log, the session talks to the LoggedDisplay wrapped around this controller, otherwise
    // to the controller itself. The session gets a reference, so it is created last and the
    // destructor ends it first.
    PipelineDisplay& display = logged_ ? static_cast<PipelineDisplay&>(*logged_) : *this;
    session_ = std::make_unique<InstallSession>(config_, std::move(context), display, std::move(options));
}

InstallerWindowController::~InstallerWindowController() {
    // The session's run must end while this display is whole: the session cancels it and
    // waits, boundedly, for it to end.
    session_.reset();
}

void InstallerWindowController::connectViews() {
    QObject::connect(views_.action, &QPushButton::clicked, this, [this] { handleCancelOrClose(); });
    QObject::connect(views_.retry, &QPushButton::clicked, this, [this] { handleRetry(); });

    // The card's texts can be copied whole: the detail line is often cut in the middle.
    auto* card = views_.card;
    // With this policy a right click on the card emits customContextMenuRequested instead of a
    // menu event of its own.
    card->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(card, &QWidget::customContextMenuRequested, this, [this, card](const QPoint& at) {
        QMenu menu(card);
        // HexArgb keeps the opacity of the border and of the selected item; a plain name() would
        // drop it.
        menu.setStyleSheet(QString("QMenu { background: %1; color: %2; border: 1px solid %3; padding: 4px; }"
                                   "QMenu::item { padding: 4px 18px; border-radius: 4px; }"
                                   "QMenu::item:selected { background: %4; }")
                               .arg(Theme::canvasMid.name(), Theme::textPrimary.name(),
                                    Theme::at(Theme::white, 0.14).name(QColor::HexArgb),
                                    Theme::at(Theme::accent(look_), 0.32).name(QColor::HexArgb)));
        menu.addAction("Copy", this, [this] { copyReport(); });
        // The position arrives in the card's coordinates, while the menu wants those of the
        // screen. exec() returns when the menu closes, so the menu can live on the stack.
        menu.exec(card->mapToGlobal(at));
    });
    auto* copy = new QShortcut(QKeySequence::Copy, window_.get());
    QObject::connect(copy, &QShortcut::activated, this, [this] { copyReport(); });
}

// Centres the window in the part of the screen that the system's bars leave free: an area of 1920
// x 1040 at (0, 0) and a window of 600 x 400 give (660, 320). The move comes before show(), so the
// window does not jump.
void InstallerWindowController::showWindow() {
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        window_->move(screen->availableGeometry().center() - window_->rect().center());
    }
    window_->show();
    window_->raise();
    window_->activateWindow();
}

// Posts the work to the event loop of the controller's thread, even when called on that thread, so
// calls keep their order. The work runs after the caller has returned and must own what it uses,
// hence the moved and copied captures. The guarded pointer skips it if the controller has gone,
// and views are reached through the `self` it is given.
template <typename Work>
void InstallerWindowController::onMainThread(Work work) {
    QPointer<InstallerWindowController> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, work = std::move(work)]() mutable {
            if (self) work(*self);
        },
        Qt::QueuedConnection);
}

// Serves the first run and each retry alike. The flags are cleared before the session starts: with
// runEnded_ still set, Cancel would be treated as Close and the run's terminate() would be
// ignored.
void InstallerWindowController::startInstall() {
    views_.detail->setShortenedInsideAddress(false);
    runEnded_ = false;
    cancelling_ = false;
    views_.retry->hide();
    views_.action->setText("Cancel");
    // An accessible name takes the place of the button's text for a screen reader, so the two are
    // changed together.
    views_.action->setAccessibleName("Cancel");
    views_.action->setEnabled(true);
    session_->startInstall();
}

// One handler for both meanings of the button. Before the run's end, the first call asks the
// session to cancel and allows it cancelGrace to stop; a second call does not wait for that time.
// After the end, only a visible Retry marks a failure that is waiting to be closed.
void InstallerWindowController::handleCancelOrClose() {
    if (runEnded_) { // Close after a failure (or the run has just ended: it is quitting already)
        if (views_.retry->isVisible()) QCoreApplication::exit(1);
        return;
    }
    if (cancelling_) return giveUpUnlessEnding(); // asked twice: no more waiting
    cancelling_ = true;
    views_.action->setEnabled(false);
    // Closing the question answers it with no, so a run that waits for the answer can go on to its
    // cancellation.
    if (question_) question_->close();
    session_->cancel();
    QTimer::singleShot(session_->options().cancelGrace, this, [this] { giveUpUnlessEnding(); });
}

// Leaves a run that does not stop by itself, unless it is in its swap or has just ended.
void InstallerWindowController::giveUpUnlessEnding() {
    if (runEnded_) return;
    // A run in its swap is let finish; it reports its end by itself.
    if (session_->isSwapping()) {
        // Looks again every 50 ms for as long as the swap lasts, without blocking the event loop.
        QTimer::singleShot(50, this, [this] { giveUpUnlessEnding(); });
        return;
    }
    // A deadline of now makes this a question, not a wait. If the run has ended, its own queued
    // report decides what follows.
    if (session_->waitForRunEnd(std::chrono::steady_clock::now())) return; // its end is on its way
    session_->abandon();
    // Set before the exit, so that a terminate() still in the queue cannot replace code 3.
    runEnded_ = true;
    QCoreApplication::exit(3);
}

void InstallerWindowController::handleRetry() {
    // showFailure() gave the percent label the danger colour, and startInstall() does not set it
    // back.
    views_.percent->setColour(Theme::lightAccent(look_));
    startInstall();
}

void InstallerWindowController::setStageStatus(InstallStage stage, std::string status, std::string detail) {
    onMainThread([stage, status = std::move(status), detail = std::move(detail)](InstallerWindowController& self) {
        // Remembered because showFailure() is not told the stage; it marks this one as failed, and
        // report() names it.
        self.currentStage_ = stage;
        self.views_.pipeline->setStage(stage, false);
        self.views_.status->setText(toQ(status));
        self.views_.detail->setText(toQ(detail));
        self.views_.percent->setText("");
        // A new stage has no known fraction yet, so the bar sweeps and the percent label is empty
        // until progress arrives.
        self.views_.progressBar->setIndeterminate(true);
        if (stage == InstallStage::check) self.snapshot("check");
    });
}

void InstallerWindowController::showDownloadStart(std::string version, std::string arch, UpdateManifestFile entry) {
    // Of the manifest entry only the size is taken along. Without a size there is nothing to
    // measure against, so the bar sweeps and no percentage is shown.
    onMainThread([version = std::move(version), arch = std::move(arch), size = entry.size](InstallerWindowController& self) {
        self.currentStage_ = InstallStage::download;
        self.views_.pipeline->setStage(InstallStage::download, false);
        self.views_.status->setText(toQ("Downloading Talvermin IDE " + version + " (" + arch + ")..."));
        if (!size) {
            self.views_.detail->setText("Starting download...");
            self.views_.progressBar->setIndeterminate(true);
            self.views_.percent->setText("");
        } else {
            self.views_.detail->setText(toQ("0.0 MB / " + progress::megabyteText(*size)));
            self.views_.progressBar->setProgress(0.0);
            self.views_.percent->setText("0%");
        }
    });
}

void InstallerWindowController::showProgress(std::int64_t total, std::int64_t written) {
    onMainThread([total, written](InstallerWindowController& self) {
        const auto update = progress::update(total, written);
        self.views_.detail->setText(toQ(update.detail));
        // Without a fraction only the detail line changes; the bar and the percent label stay as
        // they are.
        if (update.fraction) {
            self.views_.progressBar->setProgress(*update.fraction);
            self.views_.percent->setText(toQ(update.percent));
            // Taken at the first update that reaches 40%, not at an exact value, since updates may
            // step over it. startInstall() leaves the flag set, so a retry takes no second
            // picture.
            if (*update.fraction >= 0.4 && !self.downloadSnapshotTaken_) {
                self.downloadSnapshotTaken_ = true;
                self.snapshot("download");
            }
        }
    });
}

// Only the detail line changes, so the bar and the percentage keep the state they had before the
// wait.
void InstallerWindowController::showWaiting(std::string detail, bool) {
    onMainThread([detail = std::move(detail)](InstallerWindowController& self) { self.views_.detail->setText(toQ(detail)); });
}

void InstallerWindowController::showLaunch(std::string version, std::filesystem::path installedApp) {
    onMainThread([version = std::move(version), path = installedApp.string()](InstallerWindowController& self) {
        self.views_.pipeline->setStage(InstallStage::install, false);
        self.views_.progressBar->setProgress(1.0);
        self.views_.percent->setText("100%");
        self.views_.status->setText(toQ("Launching Talvermin IDE " + version + "..."));
        self.views_.detail->setText(toQ(path));
        self.snapshot("launch");
    });
}

void InstallerWindowController::showFailure(std::exception_ptr error) {
    // The message is made from the exception before the work is queued, so only text travels to
    // the other thread.
    onMainThread([message = errorMessage(error)](InstallerWindowController& self) {
        // From here on the action button closes the window instead of cancelling.
        self.runEnded_ = true;
        self.views_.progressBar->setFailed();
        self.views_.pipeline->setStage(self.currentStage_, true);
        self.views_.percent->setText("ERR");
        self.views_.percent->setColour(Theme::danger);
        self.views_.status->setText("Installation failed");
        self.views_.detail->setShortenedInsideAddress(true); // the reason stays readable
        self.views_.detail->setText(toQ(message));
        self.views_.action->setText("Close");
        self.views_.action->setAccessibleName("Close");
        self.views_.action->setEnabled(true);
        // handleCancelOrClose() goes by this visibility to exit with code 1, so Retry must be
        // shown for Close to work.
        self.views_.retry->show();
        self.snapshot("failure");
    });
}

// Uses the labels' whole texts, not the shortened ones on screen. A failure gets the failure
// report, with the log's path when there is one; any other state gives one line of the stage in
// brackets, the status and, if present, the detail after a dash.
QString InstallerWindowController::report() const {
    if (views_.pipeline->failed()) {
        QString failure = toQ(failureReport(currentStage_, views_.detail->text().toStdString()));
        if (log_ != nullptr && !log_->file().empty()) failure += "\nLog: " + toQ(log_->file().string());
        return failure;
    }
    QString line = "[" + toQ(std::string(title(currentStage_))) + "] " + views_.status->text();
    if (!views_.detail->text().isEmpty()) line += QString::fromUtf8(" \u2014 ") + views_.detail->text();
    return line;
}

void InstallerWindowController::copyReport() const { QGuiApplication::clipboard()->setText(report()); }

void InstallerWindowController::snapshot(const std::string& moment) {
    // An empty folder turns the pictures off.
    if (snapshotFolder_.empty()) return;
    // grab() renders the window as it is now, so changes made just before are in the picture even
    // if they are not on screen yet. The moment names the file, as in window-check.png, and a
    // later picture of the same moment replaces it.
    window_->grab().save(toQ((snapshotFolder_ / ("window-" + moment + ".png")).string()));
}

void InstallerWindowController::askToQuitRunningApp(QuitQuestion question) {
    onMainThread([question](InstallerWindowController& self) {
        // The question waited in the queue, so it may be out of date by now. It is still answered,
        // with no, so that whoever asked is not left waiting.
        if (question.isWithdrawn() || self.cancelling_) return question.answer(false);
        // Window-modal and opened, not run: the event loop, Cancel by signal and the run's own
        // end all go on while it is shown.
        auto* alert = new DarkAlert(self.window_.get(), DarkAlert::Style::informational,
                                    "Talvermin IDE is currently running",
                                    "Close Talvermin IDE to finish installing the latest version?", self.look_);
        alert->setAttribute(Qt::WA_DeleteOnClose);
        alert->setWindowModality(Qt::WindowModal);
        QStringList copies; // which copies a "Close & Install" closes
        for (const auto& copy : question.copies()) {
            copies << (copy.bundle.empty() ? QString("Process %1").arg(copy.processIdentifier)
                                           : toQ(copy.bundle.string()) + QString(" (process %1)").arg(copy.processIdentifier));
        }
        alert->setDetails(copies);
        auto* closeAndInstall = alert->addButton("Close & Install", AlertRole::defaultAction);
        alert->addButton("Cancel", AlertRole::cancel);
        if (!self.snapshotFolder_.empty()) alert->setSnapshotFile(self.snapshotFolder_ / "alert-running.png");
        // Only a click on "Close & Install" counts as yes; Cancel or closing the alert in another
        // way means no.
        QObject::connect(alert, &QDialog::finished, alert, [question, alert, closeAndInstall] {
            question.answer(alert->clickedButton() == closeAndInstall);
        });
        // Covers an alert destroyed without finishing, for example together with its window. After
        // a normal close this runs as well, so the code relies on the first answer being the one
        // that counts. It captures only the question, as the alert is already being destroyed.
        QObject::connect(alert, &QObject::destroyed, [question] { question.answer(false); });
        // Kept so that a cancel or the run's end can close the alert.
        self.question_ = alert;
        alert->open();
    });
}

void InstallerWindowController::terminate(RunEnd end) {
    onMainThread([end](InstallerWindowController& self) {
        // After a failure has been shown this also keeps the window open, until the user chooses
        // Retry or Close.
        if (self.runEnded_) return; // given up already
        self.runEnded_ = true;
        // A question still open has no purpose once the run is over; closing it answers no.
        if (self.question_) self.question_->close();
        QCoreApplication::exit(end == RunEnd::installed ? 0 : 3);
    });
}

} // namespace talvermin::qt
