#include "installer_window.hpp"

#include <algorithm>

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QKeyEvent>
#include <QShortcut>
#include <QTimer>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "talvermin/manifest/manifest_error.hpp"
#include "talvermin/pipeline/progress_text.hpp"
#include "talvermin/platform/signal_watch.hpp"
#include "talvermin/system/system_helper.hpp"
#include "talvermin/text/text.hpp"
#include "dark_alert.hpp"
#include "installer_icon.hpp"
#include "panels.hpp"
#include "shown_text.hpp"
#include "theme.hpp"
#include "typography.hpp"

namespace talvermin::qt {

// ---- window ----

InstallerWindow::InstallerWindow(std::function<void()> onClose, std::function<void()> onReturn)
    : onClose_(std::move(onClose)), onReturn_(std::move(onReturn)) {
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    setFixedSize(540, 300);
    setAttribute(Qt::WA_TranslucentBackground, false);
    // The window itself holds the keyboard focus at first, so that no button (Cancel least of
    // all) answers Space before the user has chosen one with Tab.
    setFocusPolicy(Qt::ClickFocus);
    setFocus(Qt::OtherFocusReason);
}

void InstallerWindow::keyPressEvent(QKeyEvent* event) {
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && onReturn_) {
        onReturn_();
        return;
    }
    QWidget::keyPressEvent(event);
}

void InstallerWindow::closeEvent(QCloseEvent* event) {
    // Closing the window is Cancel (or Close after a failure). The window goes when the run
    // has ended and the installer quits.
    if (onClose_) onClose_();
    event->ignore();
}

// ---- controller ----

InstallerWindowController::InstallerWindowController(InstallerConfiguration config, SystemContext context,
                                                     PipelineOptions options, SupportLog* log)
    : config_(std::move(config)), look_(lookForChannel(config_.channel)),
      window_(std::make_unique<InstallerWindow>([this] { handleCancelOrClose(); },
                                                [this] {
                                                    // a hidden Retry does not answer Return
                                                    if (retryButton_->isVisible()) handleRetry();
                                                })),
      log_(log) {
    build();
    if (log_ != nullptr) logged_ = std::make_unique<LoggedDisplay>(*this, *log_);
    PipelineDisplay& display = logged_ ? static_cast<PipelineDisplay&>(*logged_) : *this;
    session_ = std::make_unique<InstallSession>(config_, std::move(context), display, std::move(options));
}

InstallerWindowController::~InstallerWindowController() {
    // The session's run must end while this display is whole: the session cancels it and
    // waits, boundedly, for it to end.
    session_.reset();
}

void InstallerWindowController::build() {
    window_->setWindowTitle(config_.channel == "stable"
                                ? QString("Talvermin IDE Installer")
                                : QString("Talvermin IDE (%1) Installer").arg(toQ(config_.displayChannel)));
    auto* canvas = new DraggableCanvas(window_.get(), look_);
    canvas->setGeometry(0, 0, 540, 300);
    constexpr double H = 300;

    auto* iconCard = new IconCard(canvas, look_, {62, 14, 5}, installerIcon());
    iconCard->setGeometry(frameInParent(H, 24, 204, 62, 62));
    iconCard->setAccessibleName("Talvermin IDE");

    const TextStyle titleStyle{FontKind::monospaced, 21, QFont::Bold};
    TextStyle kerned = titleStyle;
    kerned.letterSpacing = 1.8;
    auto* header = new RunsLabel(canvas, {{"TALVERMIN", kerned, Theme::textPrimary}, {";", titleStyle, Theme::emeraldBright}});
    const int headerWidth = int(std::ceil(header->fittedWidth())) + 4;
    header->setGeometry(frameInParent(H, 100, 236, headerWidth, 28));

    auto* ideBadge = makePillBadge(canvas, "IDE", Theme::at(Theme::emerald, 0.15), Theme::at(Theme::emeraldBright, 0.42),
                                   Theme::emeraldLight);
    ideBadge->setGeometry(frameInParent(H, 100 + headerWidth + 8, 240, ideBadge->width(), 21));
    channelBadge_ = makePillBadge(canvas, toQ(config_.displayChannel).toUpper(), Theme::at(Theme::accent(look_), 0.18),
                                  Theme::at(Theme::brightAccent(look_), 0.58), Theme::lightAccent(look_));
    channelBadge_->setGeometry(
        frameInParent(H, 100 + headerWidth + 8 + ideBadge->width() + 6, 240, channelBadge_->width(), 21));

    auto* tagline = new TextLabel(canvas, {FontKind::system, 12, QFont::Normal}, Theme::textSecondary);
    tagline->setText(QString::fromUtf8("QV7-Native Developer Workbench  \u00B7  Evergreen Web Installer"));
    tagline->setGeometry(frameInParent(H, 100, 212, 416, 18));

    auto* divider = new Panel(canvas, 0, Theme::at(Theme::white, 0.08));
    divider->setGeometry(frameInParent(H, 24, 191, 492, 1));

    pipelineView_ = new PipelineStepView(canvas, look_);
    pipelineView_->setGeometry(frameInParent(H, 24, 158, 492, 24));

    auto* card = new Panel(canvas, 12, Theme::cardFill, 1, Theme::at(Theme::white, 0.09));
    card->setGeometry(frameInParent(H, 24, 58, 492, 88));
    constexpr double cardH = 88;
    statusLabel_ = new TextLabel(card, {FontKind::system, 12.5, QFont::Medium}, Theme::textPrimary,
                                 Qt::AlignLeft, true);
    statusLabel_->setText("Checking for the latest " + toQ(text::lowercased(config_.displayChannel)) + " release...");
    statusLabel_->setGeometry(frameInParent(cardH, 16, 56, 396, 20));
    percentLabel_ = new TextLabel(card, {FontKind::monospacedDigits, 12, QFont::DemiBold},
                                  Theme::lightAccent(look_), Qt::AlignRight);
    percentLabel_->setGeometry(frameInParent(cardH, 416, 56, 60, 20));
    progressBar_ = new RororizoProgressBar(card, look_);
    progressBar_->setGeometry(frameInParent(cardH, 16, 38, 460, 10));
    detailLabel_ = new TextLabel(card, {FontKind::monospacedDigits, 11, QFont::Normal}, Theme::textSecondary,
                                 Qt::AlignLeft, true);
    detailLabel_->setGeometry(frameInParent(cardH, 16, 12, 288, 18));
    archLabel_ = new TextLabel(card, {FontKind::monospaced, 10.5, QFont::Normal}, Theme::textMuted,
                               Qt::AlignRight);
    archLabel_->setText(QString::fromUtf8(MacSystemHelper::detectHardwareArch() == "arm64" ? "Apple Silicon \u00B7 arm64"
                                                                                            : "Intel \u00B7 x64"));
    archLabel_->setGeometry(frameInParent(cardH, 308, 12, 168, 18));

    const auto host = config_.updatesBaseURL.host().value_or(
        Url::parse(defaultUpdatesBaseURL) ? Url::parse(defaultUpdatesBaseURL)->host().value_or("") : "");
    const TextStyle serverFont{FontKind::monospaced, 10, QFont::Normal};
    auto* server = new RunsLabel(canvas, {{QString::fromUtf8("\u25CF  "), serverFont, Theme::accent(look_)},
                                          {toQ(host) + QString::fromUtf8("  \u00B7  SHA-512 & Notarized"), serverFont,
                                           Theme::textMuted}});
    server->setGeometry(frameInParent(H, 24, 21, 300, 16));

    actionButton_ = new RororizoButton(canvas, "Cancel", ButtonRole::secondary, look_);
    actionButton_->setGeometry(frameInParent(H, 428, 16, 88, 28));
    QObject::connect(actionButton_, &QPushButton::clicked, this, [this] { handleCancelOrClose(); });
    retryButton_ = new RororizoButton(canvas, "Retry", ButtonRole::primary, look_);
    retryButton_->setGeometry(frameInParent(H, 332, 16, 88, 28));
    retryButton_->hide();
    QObject::connect(retryButton_, &QPushButton::clicked, this, [this] { handleRetry(); });

    // The card's texts can be copied whole: the detail line is often cut in the middle.
    card->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(card, &QWidget::customContextMenuRequested, this, [this, card](const QPoint& at) {
        QMenu menu(card);
        menu.setStyleSheet(QString("QMenu { background: %1; color: %2; border: 1px solid %3; padding: 4px; }"
                                   "QMenu::item { padding: 4px 18px; border-radius: 4px; }"
                                   "QMenu::item:selected { background: %4; }")
                               .arg(Theme::canvasMid.name(), Theme::textPrimary.name(),
                                    Theme::at(Theme::white, 0.14).name(QColor::HexArgb),
                                    Theme::at(Theme::accent(look_), 0.32).name(QColor::HexArgb)));
        menu.addAction("Copy", this, [this] { copyReport(); });
        menu.exec(card->mapToGlobal(at));
    });
    auto* copy = new QShortcut(QKeySequence::Copy, window_.get());
    QObject::connect(copy, &QShortcut::activated, this, [this] { copyReport(); });

    auto* close = new WindowControlButton(canvas, WindowControlButton::Kind::close, look_);
    close->setGeometry(10, 8, 17, 17);
    QObject::connect(close, &QAbstractButton::clicked, window_.get(), &QWidget::close);
    auto* minimise = new WindowControlButton(canvas, WindowControlButton::Kind::minimise, look_);
    minimise->setGeometry(29, 8, 17, 17);
    QObject::connect(minimise, &QAbstractButton::clicked, window_.get(), &QWidget::showMinimized);
    // Tab goes in reading order: the window's controls at the top left, then Retry, then the
    // action button at the bottom right.
    QWidget::setTabOrder(close, minimise);
    QWidget::setTabOrder(minimise, retryButton_);
    QWidget::setTabOrder(retryButton_, actionButton_);
}

void InstallerWindowController::showWindow() {
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        window_->move(screen->availableGeometry().center() - window_->rect().center());
    }
    window_->show();
    window_->raise();
    window_->activateWindow();
}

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

void InstallerWindowController::startInstall() {
    detailLabel_->setShortenedInsideAddress(false);
    runEnded_ = false;
    cancelling_ = false;
    retryButton_->hide();
    actionButton_->setText("Cancel");
    actionButton_->setAccessibleName("Cancel");
    actionButton_->setEnabled(true);
    session_->startInstall();
}

void InstallerWindowController::handleCancelOrClose() {
    if (runEnded_) { // Close after a failure (or the run has just ended: it is quitting already)
        if (retryButton_->isVisible()) QCoreApplication::exit(1);
        return;
    }
    if (cancelling_) return giveUpUnlessEnding(); // asked twice: no more waiting
    cancelling_ = true;
    actionButton_->setEnabled(false);
    if (question_) question_->close();
    session_->cancel();
    QTimer::singleShot(session_->options().cancelGrace, this, [this] { giveUpUnlessEnding(); });
}

void InstallerWindowController::giveUpUnlessEnding() {
    if (runEnded_) return;
    // A run in its swap is let finish; it reports its end by itself.
    if (session_->isSwapping()) {
        QTimer::singleShot(50, this, [this] { giveUpUnlessEnding(); });
        return;
    }
    if (session_->waitForRunEnd(std::chrono::steady_clock::now())) return; // its end is on its way
    session_->abandon();
    runEnded_ = true;
    QCoreApplication::exit(3);
}

void InstallerWindowController::handleRetry() {
    percentLabel_->setColour(Theme::lightAccent(look_));
    startInstall();
}

void InstallerWindowController::setStageStatus(InstallStage stage, std::string status, std::string detail) {
    onMainThread([stage, status = std::move(status), detail = std::move(detail)](InstallerWindowController& self) {
        self.currentStage_ = stage;
        self.pipelineView_->setStage(stage, false);
        self.statusLabel_->setText(toQ(status));
        self.detailLabel_->setText(toQ(detail));
        self.percentLabel_->setText("");
        self.progressBar_->setIndeterminate(true);
        if (stage == InstallStage::check) self.snapshot("check");
    });
}

void InstallerWindowController::showDownloadStart(std::string version, std::string arch, UpdateManifestFile entry) {
    onMainThread([version = std::move(version), arch = std::move(arch), size = entry.size](InstallerWindowController& self) {
        self.currentStage_ = InstallStage::download;
        self.pipelineView_->setStage(InstallStage::download, false);
        self.statusLabel_->setText(toQ("Downloading Talvermin IDE " + version + " (" + arch + ")..."));
        if (!size) {
            self.detailLabel_->setText("Starting download...");
            self.progressBar_->setIndeterminate(true);
            self.percentLabel_->setText("");
        } else {
            self.detailLabel_->setText(toQ("0.0 MB / " + progress::megabyteText(*size)));
            self.progressBar_->setProgress(0.0);
            self.percentLabel_->setText("0%");
        }
    });
}

void InstallerWindowController::showProgress(std::int64_t total, std::int64_t written) {
    onMainThread([total, written](InstallerWindowController& self) {
        const auto update = progress::update(total, written);
        self.detailLabel_->setText(toQ(update.detail));
        if (update.fraction) {
            self.progressBar_->setProgress(*update.fraction);
            self.percentLabel_->setText(toQ(update.percent));
            if (*update.fraction >= 0.4 && !self.downloadSnapshotTaken_) {
                self.downloadSnapshotTaken_ = true;
                self.snapshot("download");
            }
        }
    });
}

void InstallerWindowController::showWaiting(std::string detail, bool) {
    onMainThread([detail = std::move(detail)](InstallerWindowController& self) { self.detailLabel_->setText(toQ(detail)); });
}

void InstallerWindowController::showLaunch(std::string version, std::filesystem::path installedApp) {
    onMainThread([version = std::move(version), path = installedApp.string()](InstallerWindowController& self) {
        self.pipelineView_->setStage(InstallStage::install, false);
        self.progressBar_->setProgress(1.0);
        self.percentLabel_->setText("100%");
        self.statusLabel_->setText(toQ("Launching Talvermin IDE " + version + "..."));
        self.detailLabel_->setText(toQ(path));
        self.snapshot("launch");
    });
}

void InstallerWindowController::showFailure(std::exception_ptr error) {
    onMainThread([message = errorMessage(error)](InstallerWindowController& self) {
        self.runEnded_ = true;
        self.progressBar_->setFailed();
        self.pipelineView_->setStage(self.currentStage_, true);
        self.percentLabel_->setText("ERR");
        self.percentLabel_->setColour(Theme::danger);
        self.statusLabel_->setText("Installation failed");
        self.detailLabel_->setShortenedInsideAddress(true); // the reason stays readable
        self.detailLabel_->setText(toQ(message));
        self.actionButton_->setText("Close");
        self.actionButton_->setAccessibleName("Close");
        self.actionButton_->setEnabled(true);
        self.retryButton_->show();
        self.snapshot("failure");
    });
}

QString InstallerWindowController::report() const {
    if (pipelineView_->failed()) {
        QString failure = toQ(failureReport(currentStage_, detailLabel_->text().toStdString()));
        if (log_ != nullptr && !log_->file().empty()) failure += "\nLog: " + toQ(log_->file().string());
        return failure;
    }
    QString line = "[" + toQ(std::string(title(currentStage_))) + "] " + statusLabel_->text();
    if (!detailLabel_->text().isEmpty()) line += QString::fromUtf8(" \u2014 ") + detailLabel_->text();
    return line;
}

void InstallerWindowController::copyReport() const { QGuiApplication::clipboard()->setText(report()); }

void InstallerWindowController::snapshot(const std::string& moment) {
    if (snapshotFolder_.empty()) return;
    window_->grab().save(toQ((snapshotFolder_ / ("window-" + moment + ".png")).string()));
}

void InstallerWindowController::askToQuitRunningApp(QuitQuestion question) {
    onMainThread([question](InstallerWindowController& self) {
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
        QObject::connect(alert, &QDialog::finished, alert, [question, alert, closeAndInstall] {
            question.answer(alert->clickedButton() == closeAndInstall);
        });
        QObject::connect(alert, &QObject::destroyed, [question] { question.answer(false); });
        self.question_ = alert;
        alert->open();
    });
}

void InstallerWindowController::terminate(RunEnd end) {
    onMainThread([end](InstallerWindowController& self) {
        if (self.runEnded_) return; // given up already
        self.runEnded_ = true;
        if (self.question_) self.question_->close();
        QCoreApplication::exit(end == RunEnd::installed ? 0 : 3);
    });
}

// ---- entry ----

namespace {

// Hands the cancelling signals, which arrive on the signal watch's thread, to the main thread:
// to the action set for the moment (the configuration alert, then the window).
class SignalRelay {
public:
    std::function<void()> action; // main thread only

    // The signal watch's thread.
    void relay() {
        std::lock_guard lock(mutex_);
        if (receiver_ == nullptr) {
            ++early_;
            return;
        }
        QMetaObject::invokeMethod(receiver_, [this] { if (action) action(); }, Qt::QueuedConnection);
    }
    // From now on signals go to `receiver`'s thread; true when one came before.
    bool attach(QObject* receiver) {
        std::lock_guard lock(mutex_);
        receiver_ = receiver;
        return early_ > 0;
    }
    void detach() {
        std::lock_guard lock(mutex_);
        receiver_ = nullptr;
    }

private:
    std::mutex mutex_;
    QObject* receiver_ = nullptr;
    int early_ = 0;
};

} // namespace

int runWithWindow(int argc, char** argv, const SystemContext& context, PipelineOptions options) {
    // SIGINT, SIGTERM and SIGHUP act as Cancel. The watch comes first, so that every thread, Qt's
    // included, leaves those signals to it.
    SignalRelay relay;
    const platform::SignalWatch signalWatch([&relay](int) { relay.relay(); });
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false); // the run's end decides when to quit
    struct Detach {
        SignalRelay& relay;
        ~Detach() { relay.detach(); }
    } detachBeforeTheApplicationGoes{relay};
    if (relay.attach(&application)) return 3;
    QApplication::setWindowIcon(installerIcon());
    QApplication::setApplicationName("Talvermin IDE Installer");
    useWindowLookForToolTips();
    std::optional<InstallerConfiguration> config;
    SupportLog log(SupportLog::defaultFile(), std::vector<std::string>(argv, argv + argc));
    try {
        config = InstallerConfiguration::load(std::vector<std::string>(argv, argv + argc));
    } catch (const ManifestError& error) {
        log.write(std::string("Invalid Installer Configuration: ") + error.what());
        log.write("exit status 2");
        // Said where scripts and logs see it too, as the terminal front end says it.
        std::fprintf(stderr, "Invalid Installer Configuration: %s\n", text::shownSafely(error.what()).c_str());
        DarkAlert alert(nullptr, DarkAlert::Style::critical, "Invalid Installer Configuration",
                        toQ(error.what()));
        if (const char* folder = std::getenv("TALVERMIN_SNAPSHOT_DIR"); folder != nullptr && *folder != '\0') {
            alert.setSnapshotFile(std::filesystem::path(folder) / "alert-configuration.png");
        }
        relay.action = [&alert] { alert.close(); }; // a cancelling signal dismisses it
        alert.exec();
        return 2;
    }
    InstallerWindowController controller(*config, context, std::move(options), &log);
    if (const char* folder = std::getenv("TALVERMIN_SNAPSHOT_DIR"); folder != nullptr && *folder != '\0') {
        controller.setSnapshotFolder(folder);
    }
    relay.action = [&controller] { controller.handleSignal(); };
    controller.showWindow();
    controller.startInstall();
    const int status = QApplication::exec();
    relay.action = nullptr;
    log.write("exit status " + std::to_string(status));
    return status;
}

} // namespace talvermin::qt
