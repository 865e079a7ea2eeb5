#pragma once
// One installer session: it starts install runs (the first, and one per Retry), runs the
// pipeline of each on a thread of its own, and cancels. The front end calls startInstall,
// retry and cancel from its main thread and shows what the pipeline reports through its
// PipelineDisplay.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "talvermin/net/download_controller.hpp"
#include "talvermin/pipeline/pipeline_display.hpp"
#include "talvermin/system/installer_configuration.hpp"
#include "talvermin/system/system_helper.hpp"

namespace talvermin {

struct PipelineOptions {
    DownloadController::Options download{.idle = std::chrono::seconds(60), .resource = std::chrono::seconds(1800),
                                         .computeSHA512 = true};
    std::chrono::seconds manifestTimeout{30};
    double terminateTimeoutSeconds = 8.0;
    bool launch = true;
    // How long Cancel waits for the pipeline to stop before removing its folder. Every wait of
    // the pipeline ends at once on Cancel, except the polite wait for a running copy to quit.
    std::chrono::milliseconds cancelWait{3000};
    // Where working folders go; empty: TMPDIR, else /tmp.
    std::filesystem::path temporaryFolder;
};

class InstallSession {
public:
    InstallSession(InstallerConfiguration config, SystemContext context, PipelineDisplay& display,
                   PipelineOptions options = {});
    InstallSession(const InstallSession&) = delete;
    InstallSession& operator=(const InstallSession&) = delete;
    ~InstallSession();

    const InstallerConfiguration& config() const { return config_; }

    // Shows the first status, names a fresh working folder and starts the pipeline.
    void startInstall();
    // Cancel or Close: stops the run (download, helper programs), lets an application swap
    // that is under way finish or roll back, waits briefly for the pipeline to stop, and
    // removes the working folder. The front end quits afterwards.
    void cancel();

    // The working folder of the current run, if one is recorded.
    std::optional<std::filesystem::path> workingDir() const;

private:
    void runPipeline(std::filesystem::path tempDir, std::stop_token stop);
    void runSteps(const std::filesystem::path& tempDir, std::stop_token stop);
    void checkpoint() const;
    void cleanupWorkingDir();
    void finishRun();
    void joinFinishedRun();

    const InstallerConfiguration config_;
    const SystemContext context_;
    PipelineDisplay& display_;
    const PipelineOptions options_;

    std::atomic<bool> cancelled_{false};
    mutable std::mutex stateMutex_; // guards downloader_, workingDir_, stop_
    std::shared_ptr<DownloadController> downloader_;
    std::optional<std::filesystem::path> workingDir_;
    std::stop_source stop_;

    // The application swap runs under this lock; once cancel has closed the gate no swap starts.
    std::mutex swapMutex_;
    bool swapClosed_ = false;

    std::mutex runMutex_;
    std::condition_variable runFinished_;
    bool running_ = false;
    std::thread pipelineThread_;
};

} // namespace talvermin
