#include "headless_display.hpp"

#include <future>
#include <iostream>
#include <unistd.h>

#include "talvermin/pipeline/progress_text.hpp"
#include "talvermin/text/text.hpp"

namespace talvermin::headless {
namespace {

// Without a terminal, a plain progress line every tenth of the download (or every 16 MiB when
// the size is unknown) keeps logs readable.
constexpr std::int64_t unknownSizeReportStep = 16 << 20;
constexpr auto terminalRedrawInterval = std::chrono::milliseconds(100);


} // namespace

HeadlessDisplay::HeadlessDisplay(MainQueue& queue, HeadlessOptions options, std::FILE* out)
    : queue_(queue), options_(options), out_(out), outIsTerminal_(::isatty(::fileno(out)) == 1) {}

void HeadlessDisplay::printLine(InstallStage stage, const std::string& status, const std::string& detail) {
    endProgressLine();
    std::string line = "[" + std::string(title(stage)) + "] " + status;
    if (!detail.empty()) line += " \u2014 " + detail;
    std::fprintf(out_, "%s\n", line.c_str());
    std::fflush(out_);
}

void HeadlessDisplay::endProgressLine() {
    if (!progressLineOpen_) return;
    std::fputc('\n', out_);
    progressLineOpen_ = false;
}

void HeadlessDisplay::setStageStatus(InstallStage stage, std::string status, std::string detail) {
    queue_.post([this, stage, status = std::move(status), detail = std::move(detail)] {
        currentStage_ = stage;
        printLine(stage, status, detail);
    });
}

void HeadlessDisplay::showDownloadStart(std::string version, std::string arch, UpdateManifestFile entry) {
    queue_.post([this, version = std::move(version), arch = std::move(arch), size = entry.size] {
        currentStage_ = InstallStage::download;
        lastReportedTenth_ = 0;
        lastReportedBytes_ = 0;
        printLine(InstallStage::download, "Downloading Talvermin IDE " + version + " (" + arch + ")...",
                  size ? "0.0 MB / " + progress::megabyteText(*size) : "Starting download...");
    });
}

void HeadlessDisplay::showProgress(std::int64_t total, std::int64_t written) {
    queue_.post([this, total, written] {
        const auto update = progress::update(total, written);
        const std::string text = update.fraction ? update.percent + "  " + update.detail : update.detail;
        if (outIsTerminal_) {
            const auto now = std::chrono::steady_clock::now();
            const bool complete = update.fraction && *update.fraction >= 1.0;
            if (!complete && now - lastRedraw_ < terminalRedrawInterval) return;
            lastRedraw_ = now;
            std::fprintf(out_, "\r[Download] %s\x1b[K", text.c_str());
            progressLineOpen_ = true;
        } else {
            const bool due = update.fraction
                                 ? static_cast<int>(*update.fraction * 10) > lastReportedTenth_
                                 : written - lastReportedBytes_ >= unknownSizeReportStep;
            if (!due) return;
            if (update.fraction) lastReportedTenth_ = static_cast<int>(*update.fraction * 10);
            lastReportedBytes_ = written;
            std::fprintf(out_, "[Download] %s\n", text.c_str());
        }
        std::fflush(out_);
    });
}

void HeadlessDisplay::showLaunch(std::string version, std::filesystem::path installedApp) {
    queue_.post([this, version = std::move(version), installedApp = std::move(installedApp)] {
        printLine(InstallStage::install,
                  options_.launch ? "Launching Talvermin IDE " + version + "..."
                                  : "Installed Talvermin IDE " + version + ".",
                  installedApp.string());
    });
}

void HeadlessDisplay::showFailure(std::exception_ptr error) {
    queue_.post([this, error] {
        endProgressLine();
        std::fprintf(out_, "Installation failed at %s: %s\n", std::string(title(currentStage_)).c_str(),
                     errorMessage(error).c_str());
        if (const auto detail = errorDetail(error); !detail.empty()) std::fprintf(out_, "Details: %s\n", detail.c_str());
        std::fflush(out_);
    });
    queue_.stop(ExitStatus::failed);
}

void HeadlessDisplay::terminate(RunEnd end) {
    if (end == RunEnd::cancelled && !cancelledBySignal_) {
        queue_.post([this] {
            endProgressLine();
            std::fprintf(out_, "Installation cancelled.\n");
            std::fflush(out_);
        });
    }
    queue_.stop(end == RunEnd::installed ? ExitStatus::installed : ExitStatus::cancelled);
}

bool HeadlessDisplay::askOnTerminal() {
    std::fprintf(out_, "Talvermin IDE is currently running. Close Talvermin IDE to finish installing the latest "
                       "version? [y/N] ");
    std::fflush(out_);
    std::string answer;
    if (!std::getline(std::cin, answer)) return false;
    const auto word = text::lowercased(text::trimWhiteSpace(answer));
    return word == "y" || word == "yes";
}

bool HeadlessDisplay::askToQuitRunningApp() {
    std::promise<bool> answer;
    auto result = answer.get_future();
    queue_.post([this, &answer] {
        endProgressLine();
        bool yes = false;
        if (options_.assumeYes) {
            std::fprintf(out_, "Talvermin IDE is currently running; closing it (--yes).\n");
            yes = true;
        } else if (::isatty(STDIN_FILENO) == 1) {
            yes = askOnTerminal();
        } else {
            std::fprintf(out_, "Talvermin IDE is currently running; not closing it without --yes.\n");
        }
        std::fflush(out_);
        answer.set_value(yes);
    });
    return result.get();
}

} // namespace talvermin::headless
