#pragma once
// Shows an install run on standard error, one line per display, with a live progress line on
// a terminal and an occasional plain progress line otherwise.

#include <chrono>
#include <cstdio>
#include <stop_token>
#include <string>

#include "main_queue.hpp"
#include "talvermin/pipeline/pipeline_display.hpp"

namespace talvermin::headless {

enum ExitStatus { installed = 0, failed = 1, invalidConfiguration = 2, cancelled = 3 };

struct HeadlessOptions {
    bool assumeYes = false; // --yes
    bool launch = true;     // not --no-launch
};

class HeadlessDisplay final : public PipelineDisplay {
public:
    HeadlessDisplay(MainQueue& queue, HeadlessOptions options, std::FILE* out = stderr);

    void setStageStatus(InstallStage stage, std::string status, std::string detail) override;
    void showDownloadStart(std::string version, std::string arch, UpdateManifestFile entry) override;
    void showProgress(std::int64_t total, std::int64_t written) override;
    void showLaunch(std::string version, std::filesystem::path installedApp) override;
    void showFailure(std::exception_ptr error) override;
    void askToQuitRunningApp(QuitQuestion question) override;
    void terminate(RunEnd end) override;

    // Main thread: a cancelled run that was given up says so here.
    void reportCancelled();

private:
    // Main-thread only from here on.
    void printLine(InstallStage stage, const std::string& status, const std::string& detail);
    void endProgressLine();
    bool askOnTerminal(std::stop_token withdrawn);

    MainQueue& queue_;
    const HeadlessOptions options_;
    std::FILE* out_;
    const bool outIsTerminal_;
    InstallStage currentStage_ = InstallStage::check;
    bool progressLineOpen_ = false;
    int lastReportedTenth_ = -1;
    std::int64_t lastReportedBytes_ = 0;
    std::chrono::steady_clock::time_point lastRedraw_{};
};

} // namespace talvermin::headless
