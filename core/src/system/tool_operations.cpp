// Running the system tools, and unpacking and verifying the downloaded application.
#include <cerrno>
#include <future>
#include <sys/stat.h>

#include "talvermin/system/file_tree.hpp"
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
    if (!collected.exitedWithZero) {
        // What the tool says may quote the bundle (names, paths) in any bytes: shown escaped.
        const auto& said = collected.stderrBytes.empty() ? collected.stdoutBytes : collected.stderrBytes;
        throw InstallerStepError::processFailed(fs::path(executable).filename().string(), text::shownSafelyByLine(said));
    }
    ProcessOutput output{utf8OrEmpty(std::move(collected.stdoutBytes)), utf8OrEmpty(std::move(collected.stderrBytes))};
    return output;
}

SigningTeam readSigningTeam(const fs::path& bundle, const SystemContext& context, std::stop_token stop) {
    CollectedProcess collected;
    try {
        collected = runAndCollect(context.tools.codesign, {"-dvv", bundle.string()}, stop, true);
    } catch (const std::exception& error) {
        return {SigningTeam::Kind::unreadable, std::string("codesign could not be started: ") + error.what()};
    }
    if (!collected.exitedWithZero) {
        const std::string said = text::shownSafely(text::trimWhiteSpace(collected.stderrBytes));
        return {SigningTeam::Kind::unreadable, said.empty() ? "codesign failed" : said};
    }
    // codesign writes every value escaped, so a line is one field whatever the bundle holds;
    // a report that is not UTF-8, or that names a team twice, was not written by it.
    const std::string_view output = collected.stderrBytes;
    if (!text::isValidUtf8(output)) return {SigningTeam::Kind::unreadable, "the description is not UTF-8"};
    static constexpr std::string_view prefix = "TeamIdentifier=";
    std::optional<std::string_view> teamLine;
    std::string_view rest = output;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const auto line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (!line.starts_with(prefix)) continue;
        if (teamLine) return {SigningTeam::Kind::unreadable, "the description names more than one team"};
        teamLine = text::trimWhiteSpace(line.substr(prefix.size()));
    }
    if (!teamLine) return {SigningTeam::Kind::unreadable, "the description names no team"};
    if (teamLine->empty() || *teamLine == "not set") return {SigningTeam::Kind::none, {}};
    return {SigningTeam::Kind::team, std::string(*teamLine)};
}

std::optional<std::string> teamIdentifier(const fs::path& bundle, const SystemContext& context, std::stop_token stop) {
    auto team = readSigningTeam(bundle, context, stop);
    if (team.kind != SigningTeam::Kind::team) return std::nullopt;
    return std::move(team.value);
}

namespace {

// The installer's own team, which the download must share; nothing when the installer is
// genuinely unsigned (no seal at all) or carries no team. A seal whose team cannot be read is
// a failure: skipping the check then would accept any bundle.
std::optional<std::string> pinnedTeam(const SystemContext& context, std::stop_token stop) {
    if (!context.installerBundle) return std::nullopt;
    const auto& installer = *context.installerBundle;
    auto team = readSigningTeam(installer, context, stop);
    if (stop.stop_requested()) throw InstallerStepError::userCancelled();
    if (team.kind == SigningTeam::Kind::team) return std::move(team.value);
    if (team.kind == SigningTeam::Kind::none) return std::nullopt;
    // Anything at all where a seal would be, or a place that cannot be looked at, counts as sealed.
    auto mayHoldASeal = [](const fs::path& folder) {
        struct stat info {};
        return ::lstat(folder.c_str(), &info) == 0 || (errno != ENOENT && errno != ENOTDIR);
    };
    if (!mayHoldASeal(installer / "Contents/_CodeSignature") && !mayHoldASeal(installer / "_CodeSignature")) {
        return std::nullopt;
    }
    throw InstallerStepError::processFailed(
        "codesign", text::shownSafely(installer.string()) + ": the signing team of this installer cannot be read (" +
                        team.value + ")");
}

} // namespace

fs::path extractAndVerifyApp(const fs::path& zipURL, const fs::path& workingDir, const SystemContext& context,
                             std::stop_token stop) {
    const auto extracted = workingDir / "extracted";
    createFolders(extracted, fs::perms(0700));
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
    const auto installerTeam = pinnedTeam(context, stop);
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
