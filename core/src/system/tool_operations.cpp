// Running the system tools, and unpacking and verifying the downloaded application.
#include <future>

#include "talvermin/system/installer_step_error.hpp"
#include "talvermin/system/process.hpp"
#include "talvermin/system/system_helper.hpp"
#include "talvermin/text/text.hpp"

namespace fs = std::filesystem;

namespace talvermin::MacSystemHelper {
namespace {

std::string utf8OrEmpty(std::string bytes) { return text::isValidUtf8(bytes) ? std::move(bytes) : std::string(); }

} // namespace

ProcessOutput runProcess(const std::string& executable, const std::vector<std::string>& arguments,
                         std::stop_token stop) {
    auto collected = runAndCollect(executable, arguments, stop, false);
    if (collected.stopped) throw InstallerStepError::userCancelled();
    ProcessOutput output{utf8OrEmpty(std::move(collected.stdoutBytes)), utf8OrEmpty(std::move(collected.stderrBytes))};
    if (!collected.exitedWithZero) {
        std::string diagnostics = output.stderrText.empty() ? output.stdoutText : output.stderrText;
        throw InstallerStepError::processFailed(fs::path(executable).filename().string(), std::move(diagnostics));
    }
    return output;
}

std::optional<std::string> teamIdentifier(const fs::path& bundle, const SystemContext& context, std::stop_token stop) {
    CollectedProcess collected;
    try {
        collected = runAndCollect(context.tools.codesign, {"-dvv", bundle.string()}, stop, true);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!collected.exitedWithZero) return std::nullopt;
    const std::string output = utf8OrEmpty(std::move(collected.stderrBytes));
    static constexpr std::string_view prefix = "TeamIdentifier=";
    std::string_view rest = output;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const auto line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (!line.starts_with(prefix)) continue;
        const auto value = text::trimWhiteSpace(line.substr(prefix.size()));
        if (!value.empty() && value != "not set") return std::string(value);
    }
    return std::nullopt;
}

fs::path extractAndVerifyApp(const fs::path& zipURL, const fs::path& workingDir, const SystemContext& context,
                             std::stop_token stop) {
    const auto extracted = workingDir / "extracted";
    fs::create_directories(extracted);
    runProcess(context.tools.ditto, {"-xk", zipURL.string(), extracted.string()}, stop);

    fs::path bundle;
    std::error_code error;
    if (fs::exists(fs::symlink_status(extracted / targetAppName, error))) {
        bundle = extracted / targetAppName;
    } else {
        for (const auto& entry : fs::directory_iterator(extracted)) {
            if (text::lowercased(entry.path().extension().string()) == ".app") {
                bundle = entry.path();
                break;
            }
        }
        if (bundle.empty()) throw InstallerStepError::appBundleNotFound();
    }

    // The installer's own team decides whether the bundle is assessed at all. When it is, the
    // assessment (which reads every file again) runs beside the signature check; its result is
    // only looked at after the signature and the team have passed, so what is reported is the
    // same as running the three one after another.
    const auto installerTeam =
        context.installerBundle ? teamIdentifier(*context.installerBundle, context, stop) : std::nullopt;
    std::stop_source assessmentStop;
    std::stop_callback forwardStop(stop, [&assessmentStop] { assessmentStop.request_stop(); });
    std::future<void> assessment;
    if (installerTeam) {
        assessment = std::async(std::launch::async, [&context, &bundle, token = assessmentStop.get_token()] {
            runProcess(context.tools.spctl, {"--assess", "--type", "execute", "--verbose=2", bundle.string()}, token);
        });
    }
    struct AbandonAssessment { // on every early exit: stop the assessment and wait for it
        std::stop_source& stop;
        std::future<void>& assessment;
        ~AbandonAssessment() {
            if (!assessment.valid()) return;
            stop.request_stop();
            assessment.wait();
        }
    } abandon{assessmentStop, assessment};

    runProcess(context.tools.codesign, {"--verify", "--deep", "--strict", bundle.string()}, stop);
    if (stop.stop_requested()) throw InstallerStepError::userCancelled();
    if (!installerTeam) return bundle;

    const auto bundleTeam = teamIdentifier(bundle, context, stop).value_or("unsigned");
    if (stop.stop_requested()) throw InstallerStepError::userCancelled();
    if (bundleTeam != *installerTeam) throw InstallerStepError::teamIdentifierMismatch(*installerTeam, bundleTeam);
    assessment.get();
    return bundle;
}

} // namespace talvermin::MacSystemHelper
