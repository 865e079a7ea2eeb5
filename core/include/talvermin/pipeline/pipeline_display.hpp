#pragma once
// What an install run shows, and asks, of its front end (the window or the terminal). Every
// operation returns at once: the front end applies its effect later on its own main thread, in
// the order the operations were called.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>

#include "talvermin/failure/failure.hpp"
#include "talvermin/manifest/update_manifest.hpp"
#include "talvermin/pipeline/install_stage.hpp"
#include "talvermin/pipeline/quit_question.hpp"

namespace talvermin {

enum class RunEnd { installed, cancelled };

// "Installation failed at {stage title}: {message}": how a failure is reported in one line.
std::string failureReport(InstallStage stage, const std::string& message);

class PipelineDisplay {
public:
    virtual ~PipelineDisplay() = default;

    // The stage becomes current (not failed); status and detail lines take the texts; the
    // percentage empties and the progress bar sweeps.
    virtual void setStageStatus(InstallStage stage, std::string status, std::string detail) = 0;
    virtual void showDownloadStart(std::string version, std::string arch, UpdateManifestFile entry) = 0;
    // `total` < 1 means unknown.
    virtual void showProgress(std::int64_t total, std::int64_t written) = 0;
    // A wait between two requests ("Reconnecting...", "Server busy, retrying in 12 s"): the
    // detail line takes the text until the stage's next display; nothing else changes. `begins`
    // is true for a wait's first text and false as its seconds count down.
    virtual void showWaiting(std::string detail, bool begins) = 0;
    virtual void showLaunch(std::string version, std::filesystem::path installedApp) = 0;
    // The run failed at the current stage with this error.
    virtual void showFailure(std::exception_ptr error) = 0;
    // May the running application be closed? The front end asks the user and answers the
    // question; the pipeline waits for the answer, or for a cancel, which withdraws it.
    virtual void askToQuitRunningApp(QuitQuestion question) = 0;
    // The run is over and the installer should quit.
    virtual void terminate(RunEnd end) = 0;
};

} // namespace talvermin
