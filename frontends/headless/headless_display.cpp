#include "headless_display.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

#include "talvermin/platform/process.hpp"
#include "talvermin/pipeline/progress_text.hpp"
#include "talvermin/system/file_descriptor.hpp"
#include "talvermin/text/text.hpp"

namespace talvermin::headless {
namespace {

// Without a terminal, a plain progress line every tenth of the download (or every 16 MiB when
// the size is unknown) keeps logs readable.
constexpr std::int64_t unknownSizeReportStep = 16 << 20;
constexpr auto terminalRedrawInterval = std::chrono::milliseconds(100);
constexpr auto pipedReportInterval = std::chrono::seconds(30);
constexpr auto stallRedrawInterval = std::chrono::milliseconds(1000);
constexpr auto rateWindow = std::chrono::seconds(3);
constexpr auto shortestRateSpan = std::chrono::milliseconds(500);

// Three significant figures: "1.23", "12.3", "123".
std::string threeFigures(double value) {
    char text[32];
    std::snprintf(text, sizeof text, value < 9.995 ? "%.2f" : value < 99.95 ? "%.1f" : "%.0f", value);
    return text;
}

} // namespace

std::string rateText(double bytesPerSecond) {
    const double kilobytes = bytesPerSecond / 1024;
    if (kilobytes < 0.005) return "0 KB/s";
    if (kilobytes < 1023.5) return threeFigures(kilobytes) + " KB/s";
    if (kilobytes / 1024 < 1023.5) return threeFigures(kilobytes / 1024) + " MB/s";
    return threeFigures(kilobytes / 1048576) + " GB/s";
}

namespace {

// "0:08", "12:34", "1:02:03"; empty beyond a hundred hours.
std::string durationText(double seconds) {
    if (!(seconds >= 0) || seconds >= 100 * 3600) return {};
    const auto whole = static_cast<long>(std::ceil(seconds));
    char text[32];
    if (whole >= 3600) std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60, whole % 60);
    else std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    return text;
}

// Columns a piece of the line takes: every character in it is one column wide.
int columnsOf(const std::string& text) {
    return static_cast<int>(std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

int terminalColumns(std::FILE* out) {
    winsize size{};
    if (::ioctl(::fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    if (const char* columns = std::getenv("COLUMNS"); columns != nullptr && std::atoi(columns) > 0) {
        return std::atoi(columns);
    }
    return 80;
}


// Text from outside (names, versions, messages) on the terminal: control characters escaped, and
// the lines of a message of several lines after the first indented, so that nothing in it can
// pass for a line of the installer's own or act on the terminal.
std::string shownAsBlock(std::string_view text) {
    const auto safe = text::shownSafelyByLine(text::trimWhiteSpace(text));
    std::string out;
    for (const char c : safe) {
        out += c;
        if (c == '\n') out += "    ";
    }
    return out;
}

} // namespace

std::string copiesText(const std::vector<RunningCopy>& copies) {
    std::string text;
    for (const auto& copy : copies) {
        if (!text.empty()) text += ", ";
        text += "PID " + std::to_string(copy.processIdentifier);
        if (!copy.bundle.empty()) text += " at " + text::shownSafely(copy.bundle.string());
    }
    return text;
}

void TransferRate::add(Clock::time_point at, std::int64_t written) {
    if (!samples_.empty() && written < samples_.back().second) samples_.clear(); // the download started over
    samples_.emplace_back(at, written);
    while (samples_.size() > 2 && at - samples_[1].first >= rateWindow) samples_.pop_front();
}

std::optional<double> TransferRate::bytesPerSecond() const {
    if (samples_.size() < 2) return std::nullopt;
    const auto span = samples_.back().first - samples_.front().first;
    if (span < shortestRateSpan) return std::nullopt;
    const double seconds = std::chrono::duration<double>(span).count();
    return std::max(0.0, static_cast<double>(samples_.back().second - samples_.front().second) / seconds);
}

std::string liveProgressLine(std::int64_t total, std::int64_t written, std::optional<double> bytesPerSecond,
                             int columns, bool ascii) {
    const std::string prefix = "[Download] ";
    // Every piece keeps one width for the whole download, whatever its numbers say now, so that
    // neither the bar nor anything after it moves: the sizes as wide as the total's, the speed as
    // wide as "1.23 MB/s", the time left as wide as "1:02:03".
    auto padded = [](std::string text, std::size_t width) {
        if (text.size() < width) text.insert(0, width - text.size(), ' ');
        return text;
    };
    constexpr std::size_t rateWidth = 9, timeWidth = 7;
    std::vector<std::string> tail; // dropped from the back when room is short
    std::string percent;
    std::optional<double> fraction;
    if (total > 0) {
        fraction = progress::fraction(written, total);
        percent = padded(progress::percentText(*fraction), 4);
        const auto totalText = sizeText(total);
        // Below the total's own unit a count can be wider than the total: "1023.9 MB" of "5.00 GB".
        const std::size_t writtenWidth = std::max(totalText.size(), totalText.ends_with(" GB") ? sizeText(1023 << 20).size() : 0);
        tail.push_back("  " + padded(sizeText(written), writtenWidth) + " / " + totalText);
        std::string left;
        if (bytesPerSecond && *bytesPerSecond > 0) {
            left = durationText(static_cast<double>(std::max<std::int64_t>(total - written, 0)) / *bytesPerSecond);
        }
        tail.push_back("  " + padded(bytesPerSecond ? rateText(*bytesPerSecond) : "", rateWidth));
        tail.push_back("  " + padded(left, timeWidth) + (left.empty() ? "     " : " left"));
    } else {
        tail.push_back(sizeText(written) + " downloaded");
        tail.push_back("  " + padded(bytesPerSecond ? rateText(*bytesPerSecond) : "", rateWidth));
    }
    const int room = columns - 1;
    auto widthOf = [&](std::size_t pieces) {
        int width = columnsOf(prefix) + columnsOf(percent);
        for (std::size_t i = 0; i < pieces; ++i) width += columnsOf(tail[i]);
        return width;
    };
    std::size_t pieces = tail.size();
    // A bar of 10 to 30 cells, when it fits beside everything else.
    constexpr int shortestBar = 10, longestBar = 30;
    const int barRoom = room - widthOf(pieces) - 3; // "[", "]" and a blank
    std::string line = prefix;
    if (fraction && barRoom >= shortestBar) {
        const int cells = std::min(barRoom, longestBar);
        const int filled = static_cast<int>(*fraction * cells);
        line += "[";
        for (int i = 0; i < cells; ++i) line += i < filled ? (ascii ? "#" : "\u2588") : (ascii ? "." : "\u2591");
        line += "] ";
    } else {
        // Whole pieces only: a number cut in the middle would read as another number.
        const std::size_t fewest = fraction ? 0 : 1; // without a total, the bytes are all there is
        while (pieces > fewest && widthOf(pieces) > room) --pieces;
    }
    line += percent;
    for (std::size_t i = 0; i < pieces; ++i) line += tail[i];
    while (line.ends_with(' ')) line.pop_back(); // what is blank for now need not be drawn
    if (columnsOf(line) <= room) return line;
    // A very narrow terminal: the figure that matters most alone, or nothing.
    std::string alone = fraction ? percent : tail.front();
    alone.erase(0, alone.find_first_not_of(' '));
    return columnsOf(alone) <= room ? alone : std::string();
}

bool wantsPlainText() {
    if (const char* term = std::getenv("TERM"); term != nullptr && std::string_view(term) == "dumb") return true;
    // The locale the user's terminal is set up for: the first of these that is set decides.
    for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value == nullptr || *value == '\0') continue;
        const auto name = text::lowercased(value);
        return name.find("utf-8") == std::string::npos && name.find("utf8") == std::string::npos;
    }
    return true;
}

HeadlessDisplay::HeadlessDisplay(MainQueue& queue, HeadlessOptions options, std::FILE* out)
    : queue_(queue), options_(options), out_(out), outIsTerminal_(::isatty(::fileno(out)) == 1),
      plainText_(wantsPlainText()), started_(std::chrono::steady_clock::now()) {}

void HeadlessDisplay::printLine(InstallStage stage, const std::string& status, const std::string& detail) {
    endProgressLine(false);
    waitingShown_ = false;
    downloadEnded_ = stage != InstallStage::download;
    std::string line = "[" + std::string(title(stage)) + "] " + text::shownSafely(status);
    if (!detail.empty()) line += (plainText_ ? " - " : " \u2014 ") + text::shownSafely(detail);
    std::fprintf(out_, "%s\n", line.c_str());
    flush();
}

void HeadlessDisplay::flush() {
    if (std::fflush(out_) == 0 && !std::ferror(out_)) return;
    const int error = errno;
    std::clearerr(out_);
    // Only a reader or a terminal that has gone away cancels (a closed pipe; a hung-up terminal
    // says EIO): a failing disk or a full one under a log file, a closed descriptor or a busy
    // non-blocking pipe does not.
    const bool goneAway = error == EPIPE || (error == EIO && outIsTerminal_);
    if (!goneAway || outputLost_) return;
    outputLost_ = true;
    if (onOutputLost_) onOutputLost_();
}

void HeadlessDisplay::endProgressLine(bool keep) {
    if (promptOpen_) { // a question nobody answered: what comes next starts on a line of its own
        std::fputc('\n', out_);
        promptOpen_ = false;
    }
    if (!progressLineOpen_) return;
    progressLineOpen_ = false;
    if (keep) {
        std::fputc('\n', out_);
        return;
    }
    // Whatever comes next starts on a clean line: the live line goes, and with it anything the
    // terminal echoed onto it ("^C").
    if (plainText_) std::fprintf(out_, "\r%*s\r", liveLineWidth_ + 2, ""); // the line and an echoed "^C"
    else std::fputs("\r\x1b[K", out_);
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
        rate_ = {};
        lastRate_.reset();
        downloadedBytes_ = 0;
        lastReported_ = std::chrono::steady_clock::now();
        rate_.add(lastReported_, 0);
        printLine(InstallStage::download, "Downloading Talvermin IDE " + version + " (" + arch + ")...",
                  size ? "0.0 MB / " + sizeText(*size) : "Starting download...");
    });
}

void HeadlessDisplay::showProgress(std::int64_t total, std::int64_t written) {
    queue_.post([this, total, written] {
        const auto update = progress::update(total, written);
        const auto now = std::chrono::steady_clock::now();
        const bool complete = update.fraction && *update.fraction >= 1.0;
        downloadedBytes_ = written;
        waitingShown_ = false;
        // The speed comes from when bytes arrived, never from when the line is drawn.
        rate_.add(now, written);
        if (const auto measured = rate_.bytesPerSecond()) lastRate_ = measured;
        if (outIsTerminal_) {
            // The latest figures, shown at the next redraw even when this one is skipped.
            lastTotal_ = total;
            lastWritten_ = written;
            if (!complete && now - lastRedraw_ < terminalRedrawInterval) {
                if (!redrawBooked_) {
                    redrawBooked_ = true;
                    queue_.postAfter(terminalRedrawInterval - (now - lastRedraw_), [this] {
                        redrawBooked_ = false;
                        if (!progressLineOpen_ || waitingShown_ || downloadEnded_) return;
                        drawLiveLine(std::chrono::steady_clock::now(), lastTotal_, lastWritten_);
                        flush();
                    });
                }
                return;
            }
            drawLiveLine(now, total, written);
            if (complete) {
                endProgressLine(true); // the whole download stays on screen, with its speed
            } else if (!stallRedrawPending_) {
                stallRedrawPending_ = true;
                queue_.postAfter(stallRedrawInterval, [this] { redrawWhileStalled(); });
            }
        } else {
            lastTotal_ = total;
            lastWritten_ = written;
            if (!pipedReportPending_) {
                pipedReportPending_ = true;
                queue_.postAfter(pipedReportInterval, [this] { reportWhilePiped(); });
            }
            // Every tenth (every 16 MiB without a total), and at least twice a minute while
            // bytes arrive, so that a slow download is never long silent in a log.
            const bool due = (update.fraction ? static_cast<int>(*update.fraction * 10) > lastReportedTenth_
                                              : written - lastReportedBytes_ >= unknownSizeReportStep) ||
                             (written > lastReportedBytes_ && now - lastReported_ >= pipedReportInterval);
            if (!due) return;
            if (update.fraction) lastReportedTenth_ = static_cast<int>(*update.fraction * 10);
            lastReportedBytes_ = written;
            lastReported_ = now;
            printPipedLine();
        }
        flush();
    });
}

void HeadlessDisplay::drawLiveLine(std::chrono::steady_clock::time_point now, std::int64_t total, std::int64_t written) {
    lastRedraw_ = now;
    lastTotal_ = total;
    lastWritten_ = written;
    // Two columns stay free for what the terminal echoes ("^C"), so that it never wraps the line.
    drawInLiveLine(liveProgressLine(total, written, lastRate_, terminalColumns(out_) - 2, plainText_));
}

void HeadlessDisplay::drawInLiveLine(const std::string& line) {
    const int width = columnsOf(line);
    // Without escape codes, blanks cover what the last drawing left beyond this one.
    if (plainText_) std::fprintf(out_, "\r%s%*s", line.c_str(), std::max(0, liveLineWidth_ - width), "");
    else std::fprintf(out_, "\r%s\x1b[K", line.c_str());
    liveLineWidth_ = width;
    progressLineOpen_ = true;
}

void HeadlessDisplay::printPipedLine() {
    const auto update = progress::update(lastTotal_, lastWritten_);
    std::string text = update.fraction ? update.percent + "  " + sizeText(lastWritten_) + " / " + sizeText(lastTotal_)
                                       : sizeText(lastWritten_) + " downloaded";
    if (lastRate_) text += "  " + rateText(*lastRate_);
    std::fprintf(out_, "[Download] %s\n", text.c_str());
}

void HeadlessDisplay::reportWhilePiped() {
    pipedReportPending_ = false;
    if (currentStage_ != InstallStage::download || downloadEnded_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - lastReported_ >= pipedReportInterval) {
        // Nothing arrived for a while: the line says so, its speed falling.
        rate_.add(now, lastWritten_);
        lastRate_ = rate_.bytesPerSecond().value_or(0);
        lastReported_ = now;
        printPipedLine();
        flush();
    }
    pipedReportPending_ = true;
    queue_.postAfter(pipedReportInterval, [this] { reportWhilePiped(); });
}

void HeadlessDisplay::redrawWhileStalled() {
    stallRedrawPending_ = false;
    if (!progressLineOpen_) return; // the download has ended
    const auto now = std::chrono::steady_clock::now();
    if (now - lastRedraw_ >= stallRedrawInterval && !waitingShown_) {
        // Nothing new since the last report: by now, no more than that has arrived.
        rate_.add(now, lastWritten_);
        lastRate_ = rate_.bytesPerSecond().value_or(0);
        drawLiveLine(now, lastTotal_, lastWritten_);
        flush();
    }
    stallRedrawPending_ = true;
    queue_.postAfter(stallRedrawInterval, [this] { redrawWhileStalled(); });
}

void HeadlessDisplay::showWaiting(std::string detail, bool begins) {
    queue_.post([this, detail = std::move(detail), begins] {
        const std::string line = "[" + std::string(title(currentStage_)) + "] " + text::shownSafely(detail);
        if (outIsTerminal_) {
            // In the live line's place, counting down there; the next report draws the line again.
            drawInLiveLine(line);
            waitingShown_ = true;
            lastRedraw_ = {};
        } else if (begins) {
            std::fprintf(out_, "%s\n", line.c_str());
        }
        flush();
    });
}

void HeadlessDisplay::showLaunch(std::string version, std::filesystem::path installedApp) {
    queue_.post([this, version = std::move(version), installedApp = std::move(installedApp)] {
        installed_ = {version, installedApp};
        printLine(InstallStage::install,
                  options_.launch ? "Launching Talvermin IDE " + version + "..."
                                  : "Installed Talvermin IDE " + version + ".",
                  installedApp.string());
    });
}

void HeadlessDisplay::showFailure(std::exception_ptr error) {
    queue_.post([this, error] {
        endProgressLine(false);
        downloadEnded_ = true;
        std::fprintf(out_, "%s\n", failureReport(currentStage_, shownAsBlock(errorMessage(error))).c_str());
        if (const auto detail = errorDetail(error); !detail.empty()) {
            std::fprintf(out_, "Details: %s\n", shownAsBlock(detail).c_str());
        }
        if (!logFile_.empty()) std::fprintf(out_, "Log: %s\n", text::shownSafely(logFile_.string()).c_str());
        flush();
    });
    queue_.stop(ExitStatus::failed);
}

void HeadlessDisplay::terminate(RunEnd end) {
    if (end == RunEnd::cancelled) queue_.post([this] { reportCancelled(); });
    if (end == RunEnd::installed) queue_.post([this] { reportInstalled(); });
    queue_.stop(end == RunEnd::installed ? ExitStatus::installed : ExitStatus::cancelled);
}

void HeadlessDisplay::reportInstalled() {
    if (!installed_) return;
    endProgressLine(false);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    std::string line = "Installed Talvermin IDE " + text::shownSafely(installed_->version) + " in " +
                       text::shownSafely(installed_->app.parent_path().string()) + " (";
    if (downloadedBytes_ > 0) line += sizeText(downloadedBytes_) + " in ";
    line += std::to_string(std::lround(seconds)) + " s)";
    std::fprintf(out_, "%s\n", line.c_str());
    flush();
}

void HeadlessDisplay::reportCancelled() {
    endProgressLine(false);
    std::fprintf(out_, "Installation cancelled.\n");
    flush();
}

void HeadlessDisplay::askToQuitRunningApp(QuitQuestion question) {
    queue_.post([this, question] {
        endProgressLine(false);
        if (question.isWithdrawn()) return question.answer(false);
        bool yes = false;
        const auto running = "Talvermin IDE is currently running (" + copiesText(question.copies()) + ")";
        if (options_.assumeYes) {
            std::fprintf(out_, "%s; closing it (--yes).\n", running.c_str());
            yes = true;
        } else if (::isatty(STDIN_FILENO) == 1 && outIsTerminal_) {
            // Asked only where it is seen: with standard error in a file, nobody reads it.
            yes = askOnTerminal(running, question.withdrawal());
        } else {
            std::fprintf(out_, "%s; not closing it without --yes.\n", running.c_str());
        }
        flush();
        question.answer(yes);
    });
}

bool HeadlessDisplay::askOnTerminal(const std::string& running, std::stop_token withdrawn) {
    std::fprintf(out_, "%s. Close Talvermin IDE to finish installing the latest version? [y/N] ", running.c_str());
    promptOpen_ = true;
    flush();
    // A cancel (a signal) withdraws the question while the user has not answered yet.
    std::optional<platform::Pipe> wakePipe;
    try {
        wakePipe.emplace();
    } catch (const std::system_error&) {
        return false;
    }
    const FileDescriptor& wakeRead = wakePipe->read;
    const FileDescriptor& wakeWrite = wakePipe->write;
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
            endProgressLine(false);
            return false;
        }
        char buffer[256];
        const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        answer.append(buffer, static_cast<std::size_t>(count));
        if (const auto end = answer.find('\n'); end != std::string::npos) {
            answer.resize(end);
            promptOpen_ = false; // the answer's own line break ended it
            break;
        }
    }
    const auto word = text::lowercased(text::trimWhiteSpace(answer));
    return word == "y" || word == "yes";
}

} // namespace talvermin::headless
