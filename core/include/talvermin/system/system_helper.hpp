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
    static ToolPaths forThisProgram();
    static ToolPaths inFolder(const std::filesystem::path& folder);
};

struct SystemContext {
    ToolPaths tools;
    std::filesystem::path systemApplicationsFolder; // "/Applications"
    std::filesystem::path userApplicationsFolder;   // ~/Applications
    std::optional<std::filesystem::path> installerBundle; // whose Team ID the download must share

    static SystemContext current();
};

namespace MacSystemHelper {

inline constexpr std::string_view targetAppName = "Talvermin IDE.app";
inline constexpr std::string_view targetBundleID = "com.talvermin.ide";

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

std::filesystem::path chooseInstallDirectory(const SystemContext& context);

// Puts the bundle into the chosen folder as "Talvermin IDE.app". The new copy is first staged
// whole under a hidden name beside it ".Talvermin IDE.app.incoming-{UUID}", then exchanged
// with the old copy in one step (or, where the file system cannot, by two renames through
// "Talvermin IDE.app.prev.{UUID}"), then the old copy is removed. Killed at any moment, the
// folder holds a whole old or a whole new copy, or a whole old one under its backup name
// between the two renames; recoverInterruptedInstalls puts that right.
std::filesystem::path installAppAtomically(const std::filesystem::path& sourceAppURL, const SystemContext& context);

// Puts right what an interrupted install left in either applications folder: a backup with no
// application at the installed name goes back to that name; staging folders are removed.
// Never fails.
void recoverInterruptedInstalls(const SystemContext& context);

// "arm64" on 64-bit Arm hardware, "x64" otherwise.
std::string detectHardwareArch();

// Instances of the installed application run by the current user.
std::vector<RunningApplication> runningTargetApps();

// SIGTERM to each, wait up to `timeoutSeconds`, then SIGKILL to those left and wait up to 3 s.
// True when every instance has exited. A stop request ends the waits at once, and after it
// nothing more is sent: no forced request ever follows a cancel.
bool terminateRunningApps(const std::vector<RunningApplication>& apps, double timeoutSeconds = 8.0,
                          std::stop_token stop = {});

} // namespace MacSystemHelper
} // namespace talvermin
