#pragma once
// One installer session: it starts install runs (the first, and one per Retry), runs the
// pipeline of each on a thread of its own, and cancels. The front end calls startInstall,
// retry and cancel from its main thread and shows what the pipeline reports through its
// PipelineDisplay.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "talvermin/net/download_controller.hpp"
#include "talvermin/pipeline/pipeline_display.hpp"
#include "talvermin/system/installer_configuration.hpp"
#include "talvermin/system/system_helper.hpp"
#include "talvermin/system/working_folder.hpp"

namespace talvermin {

// The places where a run waits, in order.
// (`transferStart` is inside DownloadController::download(), before the transfer exists; `swap`
// is once the swap has begun, just before the files move; `finish` once the new copy is in
// place, before the old one is removed; `cleanup` once the working folder's removal is under
// way, before anything in it goes.)
enum class RunWait { manifest, download, transferStart, question, politeClose, swap, finish, launch, cleanup };

struct PipelineOptions {
    DownloadController::Options download = [] {
        DownloadController::Options options;
        options.computeSHA512 = true;
        return options;
    }();
    std::chrono::seconds manifestTimeout{30};
    double terminateTimeoutSeconds = 8.0;
    bool launch = true;
    // How long a cancelled run may take to end before it is given up (its working folder
    // removed, the process ended). Every wait ends at once on a cancel, so this is a backstop;
    // a run whose application swap has begun is always let finish, and so is the removal of
    // the working folder.
    std::chrono::milliseconds cancelGrace{3000};
    // Where working folders go; empty: TMPDIR, else /tmp.
    std::filesystem::path temporaryFolder;
    // For tests: called on the pipeline's thread just before each wait, so that a cancel or a
    // signal can be placed exactly there.
    std::function<void(RunWait)> beforeWait;
};

class InstallSession {
public:
    InstallSession(InstallerConfiguration config, SystemContext context, PipelineDisplay& display,
                   PipelineOptions options = {});
    InstallSession(const InstallSession&) = delete;
    InstallSession& operator=(const InstallSession&) = delete;
    // Cancels the run and waits for it to end, at most `cancelGrace` unless its swap has begun;
    // a run that still has not ended then is given up and the process ends (status 3) rather
    // than wait any longer.
    ~InstallSession();

    const InstallerConfiguration& config() const { return config_; }
    const PipelineOptions& options() const { return options_; }

    // Shows the first status, names a fresh working folder and starts the pipeline.
    void startInstall();
    // Cancel or Close: asks the run to stop and returns at once. Every wait of the run ends (a
    // download, a helper program, the question, the wait for a running copy to quit), but an
    // application swap that is under way completes or rolls back. The run then reports its end:
    // terminate(installed) when the new version is in place, else terminate(cancelled).
    void cancel();
    // After cancel(): waits until the run has ended or `deadline` has passed, but always for a
    // run whose swap has begun. True when no run is left.
    bool waitForRunEnd(std::chrono::steady_clock::time_point deadline);
    // Whether the current run is in its application swap (it then ends by itself, swap done).
    bool isSwapping();
    // Gives up on a run that did not end in time (waitForRunEnd said so): removes its working
    // folder, or waits for the removal under way to finish; the process is to end once it
    // returns, without waiting for the run again.
    void abandon();

    // The working folder of the current run, if one is recorded.
    std::optional<std::filesystem::path> workingDir() const;

private:
    void runPipeline(std::shared_ptr<WorkingFolder> workingFolder, std::stop_token stop);
    void runSteps(WorkingFolder& workingFolder, std::stop_token stop);
    void checkpoint() const;
    void reachWait(RunWait wait) const;
    bool askToQuitRunningApp(std::stop_token stop, const std::vector<RunningApplication>& running);
    MacSystemHelper::SwappedInstall swapIn(const std::filesystem::path& appPath, std::stop_token stop);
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
    std::shared_ptr<WorkingFolder> workingDir_;
    std::stop_source stop_;

    std::mutex runMutex_; // guards running_ and swapBegun_
    std::condition_variable runFinished_;
    bool running_ = false;
    bool swapBegun_ = false; // once set, the run is let finish whatever comes
    std::atomic<bool> abandoned_{false};
    std::thread pipelineThread_;
};

} // namespace talvermin
