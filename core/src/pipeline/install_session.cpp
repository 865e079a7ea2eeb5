#include "talvermin/pipeline/install_session.hpp"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <semaphore>
#include <utility>

#include "talvermin/manifest/manifest_parser.hpp"
#include "talvermin/net/fetch.hpp"
#include "talvermin/net/retry.hpp"
#include "talvermin/net/url.hpp"
#include "talvermin/pipeline/progress_text.hpp"
#include "talvermin/system/file_error.hpp"
#include "talvermin/system/installer_step_error.hpp"
#include "talvermin/system/launcher.hpp"
#include "talvermin/text/text.hpp"

namespace fs = std::filesystem;

namespace talvermin {
namespace {

fs::path temporaryFolder(const PipelineOptions& options) {
    if (!options.temporaryFolder.empty()) return options.temporaryFolder;
    const char* tmp = std::getenv("TMPDIR");
    return tmp != nullptr && *tmp != '\0' ? fs::path(tmp) : fs::path("/tmp");
}

// The file name of the manifest entry's url, or a fixed name when it has none usable here.
std::string archiveName(const std::string& url) {
    std::string_view path = url;
    while (path.ends_with('/')) path.remove_suffix(1);
    const auto slash = path.rfind('/');
    const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos) {
        return "Talvermin-IDE.zip";
    }
    return std::string(name);
}

std::string busyServerText(std::chrono::seconds left) {
    return "Server busy, retrying in " + std::to_string(left.count()) + " s";
}

} // namespace

InstallSession::InstallSession(InstallerConfiguration config, SystemContext context, PipelineDisplay& display,
                               PipelineOptions options)
    : config_(std::move(config)), context_(std::move(context)), display_(display), options_(std::move(options)) {}

InstallSession::~InstallSession() {
    if (!pipelineThread_.joinable()) return;
    cancel();
    const auto now = std::chrono::steady_clock::now();
    if (!waitForRunEnd(abandoned_ ? now : now + options_.cancelGrace)) {
        // The run uses this session and its display: it cannot outlive them, and no wait is
        // worth hanging the installer for.
        abandon();
        std::_Exit(3);
    }
    pipelineThread_.join();
}

std::optional<fs::path> InstallSession::workingDir() const {
    std::lock_guard lock(stateMutex_);
    if (!workingDir_) return std::nullopt;
    return workingDir_->path();
}

void InstallSession::joinFinishedRun() {
    if (!pipelineThread_.joinable()) return;
    {
        std::unique_lock lock(runMutex_);
        runFinished_.wait(lock, [&] { return !running_; });
    }
    pipelineThread_.join();
}

void InstallSession::startInstall() {
    joinFinishedRun(); // a Retry comes only after the previous run has ended
    cancelled_ = false;
    display_.setStageStatus(InstallStage::check,
                            "Checking for the latest " + text::lowercased(config_.displayChannel) + " release...",
                            withoutCredentials(config_.updatesBaseURL.text()));
    auto folder = std::make_shared<WorkingFolder>(temporaryFolder(options_));
    cleanupWorkingDir();
    std::stop_token stop;
    {
        std::lock_guard lock(stateMutex_);
        workingDir_ = folder;
        stop_ = std::stop_source();
        stop = stop_.get_token();
    }
    {
        std::lock_guard lock(runMutex_);
        running_ = true;
        swapBegun_ = false;
    }
    pipelineThread_ = std::thread(&InstallSession::runPipeline, this, std::move(folder), stop);
}

void InstallSession::cancel() {
    cancelled_ = true;
    std::shared_ptr<DownloadController> downloader;
    std::stop_source stop;
    {
        std::lock_guard lock(stateMutex_);
        downloader = downloader_;
        stop = stop_;
    }
    // Ends every wait of the run: helper programs are killed, the manifest fetch and the
    // download stop, the question is withdrawn, the wait for a running copy ends.
    stop.request_stop();
    if (downloader) downloader->cancel();
}

bool InstallSession::waitForRunEnd(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(runMutex_);
    runFinished_.wait_until(lock, deadline, [&] { return !running_; });
    // The swap is never cut short; once the stop is requested, no swap begins any more.
    runFinished_.wait(lock, [&] { return !running_ || !swapBegun_; });
    return !running_;
}

bool InstallSession::isSwapping() {
    std::lock_guard lock(runMutex_);
    return running_ && swapBegun_;
}

void InstallSession::abandon() {
    abandoned_ = true;
    cleanupWorkingDir();
}

void InstallSession::cleanupWorkingDir() {
    std::shared_ptr<WorkingFolder> folder;
    {
        std::lock_guard lock(stateMutex_);
        folder = workingDir_;
    }
    if (!folder) return;
    // The record stays until the folder is gone, so that a give-up that comes meanwhile finds
    // the removal under way and waits for it instead of ending the process in its middle.
    folder->remove([this] { reachWait(RunWait::cleanup); });
    std::lock_guard lock(stateMutex_);
    if (workingDir_ == folder) workingDir_.reset();
}

void InstallSession::checkpoint() const {
    if (cancelled_) throw InstallerStepError::userCancelled();
}

void InstallSession::reachWait(RunWait wait) const {
    if (options_.beforeWait) options_.beforeWait(wait);
}

void InstallSession::finishRun() {
    std::lock_guard lock(runMutex_);
    running_ = false;
    swapBegun_ = false;
    runFinished_.notify_all();
}

void InstallSession::runPipeline(std::shared_ptr<WorkingFolder> workingFolder, std::stop_token stop) {
    try {
        runSteps(*workingFolder, stop);
    } catch (...) {
        auto error = std::current_exception();
        cleanupWorkingDir();
        if (isUserCancelled(error)) display_.terminate(RunEnd::cancelled);
        else display_.showFailure(error);
    }
    finishRun();
}

bool InstallSession::askToQuitRunningApp(std::stop_token stop, const std::vector<RunningApplication>& running) {
    std::vector<RunningCopy> copies;
    for (const auto& app : running) copies.push_back({app.processIdentifier(), app.bundlePath()});
    QuitQuestion question(stop, std::move(copies));
    display_.askToQuitRunningApp(question);
    return question.waitForAnswer();
}

MacSystemHelper::SwappedInstall InstallSession::swapIn(const fs::path& appPath, std::stop_token stop) {
    {
        std::lock_guard lock(runMutex_);
        if (stop.stop_requested()) throw InstallerStepError::userCancelled();
        swapBegun_ = true;
    }
    // From here the run is never given up: the swap is never cut short, and what follows it
    // ends at once on a cancel (the old copy's removal and the quarantine strip stop, the
    // launch is skipped), so the run always gets to say that the new version is installed.
    reachWait(RunWait::swap);
    try {
        return MacSystemHelper::swapAppIntoPlace(appPath, context_, stop);
    } catch (...) {
        // Rolled back: the old copy is in place, as the cancel asked.
        if (stop.stop_requested()) throw InstallerStepError::userCancelled();
        throw;
    }
}

void InstallSession::runSteps(WorkingFolder& workingFolder, std::stop_token stop) {
    // Private to this user: nobody else may change the bundle between its check and its install.
    // The temporary folder is the user's or the system's to make, never the installer's (run as
    // root with a TMPDIR that is missing, it would be made anywhere, even at the root).
    const auto temporary = workingFolder.path().parent_path();
    struct stat temporaryInfo {};
    if (::stat(temporary.c_str(), &temporaryInfo) != 0) throwFileError("use TMPDIR", temporary);
    if (!S_ISDIR(temporaryInfo.st_mode)) {
        errno = ENOTDIR;
        throwFileError("use TMPDIR", temporary);
    }
    requireFileSystemForApplications(temporary, "TMPDIR");
    workingFolder.create();
    const auto tempDir = workingFolder.path();
    // What killed runs left is removed, and an install that was interrupted (the installer
    // killed, the machine off) is put right, first.
    workingFolder.removeAbandonedSiblings(stop);
    MacSystemHelper::recoverInterruptedInstalls(context_, stop);
    const auto arch = MacSystemHelper::detectHardwareArch();
    const auto manifestURL = ManifestParser::manifestURL(config_.updatesBaseURL, config_.channel);

    reachWait(RunWait::manifest);
    auto response = fetchDataSync(manifestURL, stop, options_.manifestTimeout);
    // A busy server that names a short wait is waited out, a few times.
    for (int busyWaits = 0; busyWaits < busyServerRetries; ++busyWaits) {
        const auto waited = waitOutBusyServer(response.statusCode, response.retryAfter, stop,
                                              [this](std::chrono::seconds left, bool begins) {
                                                  display_.showWaiting(busyServerText(left), begins);
                                              });
        if (waited == BusyServerWait::notAsked) break;
        if (waited == BusyServerWait::stopped) throw InstallerStepError::userCancelled();
        response = fetchDataSync(manifestURL, stop, options_.manifestTimeout);
    }
    checkpoint();
    if (response.statusCode < 200 || response.statusCode > 299) {
        throw InstallerStepError::httpError(response.statusCode, manifestURL.text(), response.retryAfter);
    }
    // A manifest never starts with "<": markup is a web page (a portal's login, an error page).
    if (const auto start = response.body.find_first_not_of(" \t\r\n", response.body.starts_with("\xEF\xBB\xBF") ? 3 : 0);
        start != std::string::npos && response.body[start] == '<') {
        throw ManifestError::webPageInsteadOfManifest();
    }
    if (!text::isValidUtf8(response.body)) throw ManifestError::missingVersion();
    const auto manifest = ManifestParser::parse(response.body);
    const auto entry = ManifestParser::selectMacZip(manifest, arch);
    const auto downloadURL = ManifestParser::resolveArtifactURL(config_.updatesBaseURL, config_.channel, entry.url);
    const auto archivePath = tempDir / archiveName(entry.url);

    display_.showDownloadStart(manifest.version, arch, entry);
    // Room for the whole archive, before a byte of it is asked for.
    if (entry.size) requireFreeSpace(temporary, static_cast<std::uintmax_t>(std::max<std::int64_t>(*entry.size, 0)));
    reachWait(RunWait::download);
    auto downloadOptions = options_.download;
    downloadOptions.expectedSize = entry.size;
    auto downloader = std::make_shared<DownloadController>(downloadOptions);
    if (options_.beforeWait) downloader->setBeforeTransferStarts([this] { reachWait(RunWait::transferStart); });
    downloader->setOnWait([this](const DownloadController::Wait& wait) {
        const bool reconnecting = wait.reason == DownloadController::Wait::Reason::reconnecting;
        display_.showWaiting(reconnecting ? "Reconnecting..." : busyServerText(wait.left), wait.begins);
    });
    {
        std::lock_guard lock(stateMutex_);
        downloader_ = downloader;
    }
    std::binary_semaphore done(0);
    DownloadResult outcome{std::nullopt, std::make_exception_ptr(InstallerStepError::userCancelled()), {}};
    {
        // A cancel at any moment from here on reaches this download, even one that comes before
        // the transfer has started: the controller remembers it.
        std::stop_callback cancelDownload(stop, [&downloader] { downloader->cancel(); });
        downloader->download(
            downloadURL, archivePath,
            [this, size = entry.size](std::int64_t written, std::int64_t expected) {
                display_.showProgress(progress::totalFor(expected, size), written);
            },
            [&](DownloadResult result) {
                outcome = std::move(result);
                done.release();
            });
        done.acquire();
    }
    {
        std::lock_guard lock(stateMutex_);
        downloader_.reset();
    }
    downloader.reset();
    checkpoint();
    if (!outcome.succeeded()) std::rethrow_exception(outcome.error);
    const auto downloadedFile = *outcome.location;

    display_.setStageStatus(InstallStage::verify, "Verifying SHA-512 checksum...", archivePath.filename().string());
    // The body was hashed as it arrived into this private folder: no second read of the file.
    ManifestParser::verifySHA512Digest(outcome.sha512Base64, entry.sha512);
    checkpoint();

    display_.setStageStatus(InstallStage::verify, "Extracting & verifying Apple signature...",
                            "Talvermin IDE " + manifest.version);
    const auto appPath = MacSystemHelper::extractAndVerifyApp(downloadedFile, tempDir, context_, stop);
    checkpoint();

    if (auto running = MacSystemHelper::runningTargetApps(context_.runningAppIdentifier); !running.empty()) {
        reachWait(RunWait::question);
        if (!askToQuitRunningApp(stop, running)) throw InstallerStepError::userCancelled();
        display_.setStageStatus(InstallStage::install, "Closing running Talvermin IDE...", "");
        reachWait(RunWait::politeClose);
        MacSystemHelper::terminateRunningApps(running, options_.terminateTimeoutSeconds, stop);
        checkpoint();
    }

    display_.setStageStatus(InstallStage::install, "Installing Talvermin IDE " + manifest.version + "...",
                            MacSystemHelper::chooseInstallDirectory(context_).string());
    auto swapped = swapIn(appPath, stop);
    const auto installedPath = swapped.installed;
    // The new copy is in place. What is left may be cut short by a cancel, which then ends the
    // run as installed; the old copy, or what is left of it, then waits under its backup name
    // for the next run to remove it.
    bool finished = true;
    display_.setStageStatus(InstallStage::install, "Finishing installation...", installedPath.string());
    reachWait(RunWait::finish);
    try {
        MacSystemHelper::finishInstall(swapped, context_, stop);
    } catch (const std::exception&) {
        finished = false; // cancelled: every other failure there is ignored
    }
    swapped.lock.reset();
    cleanupWorkingDir();

    if (!finished || stop.stop_requested()) {
        // Cancelled during the swap, which went through: say what is on disk, launch nothing.
        display_.setStageStatus(InstallStage::install, "Installed Talvermin IDE " + manifest.version + ".",
                                installedPath.string());
        display_.terminate(RunEnd::installed);
        return;
    }
    display_.showLaunch(manifest.version, installedPath);
    if (options_.launch) {
        reachWait(RunWait::launch);
        // The start returns as soon as it has succeeded or failed, well within the five
        // seconds a launch may take; a failed launch still ends the run.
        try {
            launchApplication(installedPath);
        } catch (const std::exception&) {
        }
    }
    display_.terminate(RunEnd::installed);
}

} // namespace talvermin
