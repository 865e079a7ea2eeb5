#pragma once
// Shows an install run on standard error, one line per display, with a live progress line on
// a terminal and an occasional plain progress line otherwise.

#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "main_queue.hpp"
#include "talvermin/pipeline/pipeline_display.hpp"
#include "talvermin/pipeline/progress_text.hpp"

namespace talvermin::headless {

enum ExitStatus { installed = 0, failed = 1, invalidConfiguration = 2, cancelled = 3 };

struct HeadlessOptions {
    bool assumeYes = false; // --yes
    bool launch = true;     // not --no-launch
};

// The download's speed over its last few seconds.
class TransferRate {
public:
    using Clock = std::chrono::steady_clock;
    void add(Clock::time_point at, std::int64_t written);
    // Bytes a second; nullopt until there is half a second to measure.
    std::optional<double> bytesPerSecond() const;

private:
    std::deque<std::pair<Clock::time_point, std::int64_t>> samples_;
};

// The live download line on a terminal, fitted to `columns` (it never reaches the last one):
//   "[Download] [████████░░░░░░░░] 45%  22.0 MB / 48.3 MB  3.2 MB/s  0:08 left"
// The bar goes first when room is short, then the time left, the speed and the byte counts.
// Without a total: "[Download] 22.0 MB downloaded  3.2 MB/s".
// Each piece keeps one width for the whole download, so the bar never changes its size. `ascii`:
// without the block characters, for a terminal that cannot show them.
std::string liveProgressLine(std::int64_t total, std::int64_t written, std::optional<double> bytesPerSecond,
                             int columns, bool ascii = false);

// "PID 4242 at /Applications/Talvermin IDE.app, PID 4243 at ...": the copies a "yes" closes.
std::string copiesText(const std::vector<RunningCopy>& copies);

// "0 KB/s", "195 KB/s", "1.23 MB/s", "12.3 MB/s": three significant figures, KB/s below 1 MB/s.
std::string rateText(double bytesPerSecond);
using progress::sizeText;

class HeadlessDisplay final : public PipelineDisplay {
public:
    HeadlessDisplay(MainQueue& queue, HeadlessOptions options, std::FILE* out = stderr);

    void setStageStatus(InstallStage stage, std::string status, std::string detail) override;
    void showDownloadStart(std::string version, std::string arch, UpdateManifestFile entry) override;
    void showProgress(std::int64_t total, std::int64_t written) override;
    void showWaiting(std::string detail, bool begins) override;
    void showLaunch(std::string version, std::filesystem::path installedApp) override;
    void showFailure(std::exception_ptr error) override;
    void askToQuitRunningApp(QuitQuestion question) override;
    void terminate(RunEnd end) override;

    // Main thread: a cancelled run that was given up says so here.
    void reportCancelled();
    // Main thread: the closing line of a run that installed.
    void reportInstalled();

    // Called once, on the main thread, when a write to the output fails because its reader or
    // its terminal has gone away (EPIPE: a closed pipe; EIO: a terminal hung up).
    void setOnOutputLost(std::function<void()> handler) { onOutputLost_ = std::move(handler); }
    // The support log, named after a failure so that the user knows what to send.
    void setLogFile(std::filesystem::path file) { logFile_ = std::move(file); }

private:
    // Main-thread only from here on.
    void printLine(InstallStage stage, const std::string& status, const std::string& detail);
    // `keep`: the live line stays, finished; otherwise it is cleared for the next line.
    void endProgressLine(bool keep);
    bool askOnTerminal(const std::string& running, std::stop_token withdrawn);
    // Flushes the output and notices when it has gone away.
    void flush();

    MainQueue& queue_;
    const HeadlessOptions options_;
    std::FILE* out_;
    const bool outIsTerminal_;
    // ASCII only and no escape codes: the locale is not UTF-8, or the terminal is "dumb".
    const bool plainText_;
    const std::chrono::steady_clock::time_point started_;
    struct Installed {
        std::string version;
        std::filesystem::path app;
    };
    std::optional<Installed> installed_;
    std::int64_t downloadedBytes_ = 0;
    std::optional<double> lastRate_;
    int liveLineWidth_ = 0;
    std::chrono::steady_clock::time_point lastReported_{};
    InstallStage currentStage_ = InstallStage::check;
    bool progressLineOpen_ = false;
    int lastReportedTenth_ = -1;
    std::int64_t lastReportedBytes_ = 0;
    std::chrono::steady_clock::time_point lastRedraw_{};
    TransferRate rate_;
    // The live line is redrawn during a stall too, so that its speed and time left age.
    void redrawWhileStalled();
    void drawLiveLine(std::chrono::steady_clock::time_point now, std::int64_t total, std::int64_t written);
    // Draws `line` over the live line's place, which stays open.
    void drawInLiveLine(const std::string& line);
    bool stallRedrawPending_ = false;
    // A report that came too soon after a redraw is drawn at the next one, which is booked here.
    bool redrawBooked_ = false;
    // A wait's text holds the live line's place until the next report.
    bool waitingShown_ = false;
    // Without a terminal, a line at least every 30 s while the download lasts, bytes or not.
    void reportWhilePiped();
    // The plain progress line of the latest figures.
    void printPipedLine();
    bool pipedReportPending_ = false;
    bool downloadEnded_ = false;
    bool promptOpen_ = false; // the question waits on its line
    std::int64_t lastTotal_ = 0, lastWritten_ = 0;
    std::function<void()> onOutputLost_;
    std::filesystem::path logFile_;
    bool outputLost_ = false;
};

} // namespace talvermin::headless
