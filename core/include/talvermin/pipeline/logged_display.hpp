#pragma once
// A front end's display that also writes what the run shows into the support log: each stage
// with its texts, the release and archive chosen, the download's size and time, a failure with
// its details and the helper's whole report, and how the run ended.

#include <chrono>
#include <mutex>

#include "talvermin/pipeline/pipeline_display.hpp"
#include "talvermin/system/support_log.hpp"

namespace talvermin {

class LoggedDisplay final : public PipelineDisplay {
public:
    LoggedDisplay(PipelineDisplay& shown, SupportLog& log) : shown_(shown), log_(log) {}

    void setStageStatus(InstallStage stage, std::string status, std::string detail) override;
    void showDownloadStart(std::string version, std::string arch, UpdateManifestFile entry) override;
    void showProgress(std::int64_t total, std::int64_t written) override;
    void showWaiting(std::string detail, bool begins) override;
    void showLaunch(std::string version, std::filesystem::path installedApp) override;
    void showFailure(std::exception_ptr error) override;
    void askToQuitRunningApp(QuitQuestion question) override;
    void terminate(RunEnd end) override;

private:
    // The download's figures, written once it has ended.
    void endDownload();

    PipelineDisplay& shown_;
    SupportLog& log_;
    std::mutex mutex_; // over the download's figures
    bool downloading_ = false;
    std::int64_t total_ = 0, written_ = 0;
    std::chrono::steady_clock::time_point downloadStarted_{};
};

} // namespace talvermin
