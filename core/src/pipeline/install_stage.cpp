/*
 * Turns install stages into the titles that reports and log lines use, and plain integers back
 * into stages.
 */
#include "talvermin/pipeline/install_stage.hpp"
#include "talvermin/pipeline/pipeline_display.hpp"

namespace talvermin {

std::string_view title(InstallStage stage) {
    switch (stage) {
    case InstallStage::check: return "Check";
    case InstallStage::download: return "Download";
    case InstallStage::verify: return "Verify";
    case InstallStage::install: return "Install";
    }
    return "";
}

std::optional<InstallStage> installStageFromRawValue(int value) {
    // The cast checks nothing itself, so the range is tested first: 3 passes, 4 and -1 give
    // nullopt.
    if (value < 0 || value > 3) return std::nullopt;
    return static_cast<InstallStage>(value);
}

std::string failureReport(InstallStage stage, const std::string& message) {
    return "Installation failed at " + std::string(title(stage)) + ": " + message;
}

} // namespace talvermin
