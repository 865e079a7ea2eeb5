#pragma once
// Stateless system operations of the installer: running the system tools, unpacking and
// verifying the downloaded application, placing it atomically, and finding and closing a
// running copy. Where the machine's own folders and tools are used, they come from a
// SystemContext, so that tests can point them at folders and tools of their own.

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "talvermin/platform/files.hpp"
#include "talvermin/system/running_application.hpp"

namespace talvermin {

// Absolute paths of the four system tools.
struct ToolPaths {
    std::string ditto;
    std::string codesign;
    std::string spctl;
    std::string xattr;

    // On macOS the system's tools. Elsewhere the project's helper programs: in the installer
    // bundle's Contents/Helpers, or beside the executable when it runs outside a bundle.
    static ToolPaths forThisProgram(); // one definition per system, in src/platform/<system>/
    static ToolPaths inFolder(const std::filesystem::path& folder);
};

namespace MacSystemHelper {
inline constexpr std::string_view targetAppName = "Talvermin IDE.app";
inline constexpr std::string_view targetBundleID = "com.talvermin.ide";
} // namespace MacSystemHelper

struct SystemContext {
    ToolPaths tools;
    std::filesystem::path systemApplicationsFolder; // "/Applications"
    std::filesystem::path userApplicationsFolder;   // ~/Applications
    std::optional<std::filesystem::path> installerBundle; // whose Team ID the download must share
    // The bundle identifier by which running copies are found; tests give one of their own, so
    // that no copy running elsewhere on the machine is ever seen.
    std::string runningAppIdentifier{MacSystemHelper::targetBundleID};

    static SystemContext current();
};

namespace MacSystemHelper {

struct ProcessOutput {
    std::string stdoutText;
    std::string stderrText;
};

// Runs `executable` with `arguments` (no shell), capturing both streams in full. Throws
// std::system_error when it cannot be started, InstallerStepError::processFailed on a
// non-zero exit or a signal, and InstallerStepError::userCancelled when `stop` is requested
// (the tool is killed first).
ProcessOutput runProcess(const std::string& executable, const std::vector<std::string>& arguments,
                         std::stop_token stop = {});

// Unpacks into workingDir/extracted, finds the bundle, verifies its seal and, when the
// installer has a Team ID, the bundle's team and its assessment. Returns the bundle.
std::filesystem::path extractAndVerifyApp(const std::filesystem::path& zipURL, const std::filesystem::path& workingDir,
                                          const SystemContext& context, std::stop_token stop = {});

// The bundle's signing team from "codesign -dvv", or nothing (never throws).
std::optional<std::string> teamIdentifier(const std::filesystem::path& bundle, const SystemContext& context,
                                          std::stop_token stop = {});

// What "codesign -dvv" says of a bundle's team: a team, no team (an ad hoc seal, or a signer
// without one), or nothing that can be relied on (the tool failed, or its report is not one
// description with one team line), with why.
struct SigningTeam {
    enum class Kind { team, none, unreadable };
    Kind kind = Kind::unreadable;
    std::string value;   // the team, or why it is unreadable
};
SigningTeam readSigningTeam(const std::filesystem::path& bundle, const SystemContext& context,
                            std::stop_token stop = {});

std::filesystem::path chooseInstallDirectory(const SystemContext& context);

// Puts the bundle into the chosen folder as "Talvermin IDE.app": swapAppIntoPlace, then
// finishInstall. A stop request during the swap never cuts it short; one during the finish
// leaves the new copy installed and throws userCancelled.
std::filesystem::path installAppAtomically(const std::filesystem::path& sourceAppURL, const SystemContext& context,
                                           std::stop_token stop = {});

// An install whose new copy is in place, with what is left to do.
struct SwappedInstall {
    std::filesystem::path installed; // the chosen folder's "Talvermin IDE.app", now the new copy
    std::filesystem::path oldCopy;   // the old copy, to be removed; empty when there was none
    std::filesystem::path staging, backup; // this install's two names in the folder
    std::filesystem::path source;          // the new copy's first place (gone after a rename)
    std::optional<platform::FolderLock> lock; // held until the install is finished
};

// The part of an install that is never cut short. The new copy is first staged whole under a
// hidden name beside the installed one, ".Talvermin IDE.app.incoming-{UUID}", and synced to
// disk; then it is exchanged with the old copy in one step (or, where the file system cannot,
// by two renames through "Talvermin IDE.app.prev.{UUID}", the same UUID), and the folder is
// synced. Killed at any moment, the folder holds a whole old or a whole new copy, or, between
// the two renames, the pair from which recoverInterruptedInstalls puts the old copy back.
// One install at a time in a folder: a lock on it is held from the recovery to the end of
// finishInstall. A stop request ends the wait for that lock (userCancelled).
SwappedInstall swapAppIntoPlace(const std::filesystem::path& sourceAppURL, const SystemContext& context,
                                std::stop_token stop = {});

// Removes the old copy and then the quarantine mark from the new one. A stop request ends it
// (userCancelled) with the new copy installed; what is left of the old copy is removed by the
// next run. A removal that fails leaves the rest under the backup name; xattr's failures are
// ignored. Lets the folder's lock go.
void finishInstall(SwappedInstall& swap, const SystemContext& context, std::stop_token stop = {});

// Puts right what an interrupted install left in either applications folder, touching only the
// names installs give their own items (exact form, a real UUID, real folders): a swap cut
// between its two renames gets its old copy back; staging folders and old copies whose swap
// was done are removed. Never fails; a stop request ends it and its wait for another install.
void recoverInterruptedInstalls(const SystemContext& context, std::stop_token stop = {});

// "arm64" on 64-bit Arm hardware, "x64" otherwise.
std::string detectHardwareArch();

// Instances of the installed application run by the current user: processes whose bundle has
// the identifier `bundleIdentifier`.
std::vector<RunningApplication> runningTargetApps(std::string_view bundleIdentifier = targetBundleID);

// SIGTERM to each, wait up to `timeoutSeconds`, then SIGKILL to those left and wait up to 3 s.
// True when every instance has exited. A stop request ends the waits at once, and after it
// nothing more is sent: no forced request ever follows a cancel.
bool terminateRunningApps(const std::vector<RunningApplication>& apps, double timeoutSeconds = 8.0,
                          std::stop_token stop = {});

} // namespace MacSystemHelper
} // namespace talvermin
