/*
 * Logs the events of a run and hands each display call on to the wrapped display, logging first
 * because the arguments are then moved away. showDownloadStart opens a download record,
 * showProgress updates it without logging, and the next stage, launch, failure or end closes it
 * with one summary line. The mutex guards that record and is released before the wrapped display
 * is called.
 */
#include "talvermin/pipeline/logged_display.hpp"

#include <cstdio>

#include "talvermin/net/url.hpp"
#include "talvermin/system/installer_step_error.hpp"

namespace talvermin {

void LoggedDisplay::endDownload() {
    std::lock_guard lock(mutex_);
    // Callers need not know whether a download is open: the first call after showDownloadStart
    // writes the line, later ones return here.
    if (!downloading_) return;
    downloading_ = false;
    // The steady clock keeps a change of the system time from distorting the duration.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - downloadStarted_).count();
    char line[160];
    std::snprintf(line, sizeof line, "downloaded %lld of %lld bytes in %.1f s", static_cast<long long>(written_),
                  static_cast<long long>(total_), seconds);
    log_.write(line);
}

void LoggedDisplay::setStageStatus(InstallStage stage, std::string status, std::string detail) {
    endDownload();
    log_.write("[" + std::string(title(stage)) + "] " + status + (detail.empty() ? "" : " \u2014 " + detail));
    shown_.setStageStatus(stage, std::move(status), std::move(detail));
}

void LoggedDisplay::showDownloadStart(std::string version, std::string arch, UpdateManifestFile entry) {
    log_.write("[Download] Talvermin IDE " + version + " (" + arch + "): " + withoutCredentials(entry.url) +
               (entry.size ? ", " + std::to_string(*entry.size) + " bytes" : std::string(", size not given")));
    {
        std::lock_guard lock(mutex_);
        downloading_ = true;
        // 0 stands for an unknown size until showProgress brings a positive total; without one the
        // summary reads "of 0 bytes".
        total_ = entry.size.value_or(0);
        written_ = 0;
        downloadStarted_ = std::chrono::steady_clock::now();
    }
    shown_.showDownloadStart(std::move(version), std::move(arch), std::move(entry));
}

void LoggedDisplay::showProgress(std::int64_t total, std::int64_t written) {
    {
        std::lock_guard lock(mutex_);
        if (total > 0) total_ = total;
        written_ = written;
    }
    shown_.showProgress(total, written);
}

void LoggedDisplay::showWaiting(std::string detail, bool begins) {
    // Further calls for the same wait, such as a countdown, reach the display alone and don't fill
    // the log.
    if (begins) log_.write("waiting: " + detail);
    shown_.showWaiting(std::move(detail), begins);
}

void LoggedDisplay::showLaunch(std::string version, std::filesystem::path installedApp) {
    endDownload();
    log_.write("installed Talvermin IDE " + version + " at " + installedApp.string());
    shown_.showLaunch(std::move(version), std::move(installedApp));
}

void LoggedDisplay::showFailure(std::exception_ptr error) {
    endDownload();
    log_.write("failed: " + errorMessage(error));
    if (const auto detail = errorDetail(error); !detail.empty()) log_.write("details: " + detail);
    // A helper's whole report, of which the message shows the start.
    try {
        // Rethrowing is how the type inside the pointer is reached, so it must not be null. The
        // empty catch-all keeps other errors from escaping, and the display is still told below.
        std::rethrow_exception(error);
    } catch (const InstallerStepError& stepError) {
        if (stepError.errorCase() == InstallerStepError::Case::processFailed && !stepError.standardError().empty()) {
            log_.write(stepError.command() + " said:\n" + stepError.standardError());
        }
    } catch (...) {
    }
    shown_.showFailure(std::move(error));
}

void LoggedDisplay::askToQuitRunningApp(QuitQuestion question) {
    std::string copies;
    for (const auto& copy : question.copies()) {
        copies += " process " + std::to_string(copy.processIdentifier) + " (" + copy.bundle.string() + ")";
    }
    log_.write("asking to close the running application:" + copies);
    shown_.askToQuitRunningApp(std::move(question));
}

void LoggedDisplay::terminate(RunEnd end) {
    endDownload();
    log_.write(end == RunEnd::installed ? "ended: installed" : "ended: cancelled");
    shown_.terminate(end);
}

} // namespace talvermin
