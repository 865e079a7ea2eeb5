#include "headless_display.hpp"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "talvermin/system/file_descriptor.hpp"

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
    if (end == RunEnd::cancelled) queue_.post([this] { reportCancelled(); });
    queue_.stop(end == RunEnd::installed ? ExitStatus::installed : ExitStatus::cancelled);
}

void HeadlessDisplay::reportCancelled() {
    endProgressLine();
    std::fprintf(out_, "Installation cancelled.\n");
    std::fflush(out_);
}

void HeadlessDisplay::askToQuitRunningApp(QuitQuestion question) {
    queue_.post([this, question] {
        endProgressLine();
        if (question.isWithdrawn()) return question.answer(false);
        bool yes = false;
        if (options_.assumeYes) {
            std::fprintf(out_, "Talvermin IDE is currently running; closing it (--yes).\n");
            yes = true;
        } else if (::isatty(STDIN_FILENO) == 1) {
            yes = askOnTerminal(question.withdrawal());
        } else {
            std::fprintf(out_, "Talvermin IDE is currently running; not closing it without --yes.\n");
        }
        std::fflush(out_);
        question.answer(yes);
    });
}

bool HeadlessDisplay::askOnTerminal(std::stop_token withdrawn) {
    std::fprintf(out_, "Talvermin IDE is currently running. Close Talvermin IDE to finish installing the latest "
                       "version? [y/N] ");
    std::fflush(out_);
    // A cancel (a signal) withdraws the question while the user has not answered yet.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    const FileDescriptor wakeRead(fds[0]), wakeWrite(fds[1]);
    std::stop_callback wake(withdrawn, [&wakeWrite] {
        const char byte = 1;
        [[maybe_unused]] const auto ignored = ::write(wakeWrite.get(), &byte, 1);
    });
    std::string answer;
    for (;;) {
        std::array<pollfd, 2> ready{pollfd{STDIN_FILENO, POLLIN, 0}, pollfd{wakeRead.get(), POLLIN, 0}};
        if (::poll(ready.data(), ready.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (ready[1].revents != 0) {
            std::fputc('\n', out_);
            return false;
        }
        char buffer[256];
        const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        answer.append(buffer, static_cast<std::size_t>(count));
        if (const auto end = answer.find('\n'); end != std::string::npos) {
            answer.resize(end);
            break;
        }
    }
    const auto word = text::lowercased(text::trimWhiteSpace(answer));
    return word == "y" || word == "yes";
}

} // namespace talvermin::headless
