// Finding and closing running copies of the installed application, and the hardware.
#include <condition_variable>
#include <mutex>

#include "talvermin/platform/host.hpp"
#include "talvermin/platform/process.hpp"
#include "talvermin/system/bundle.hpp"
#include "talvermin/system/system_helper.hpp"

namespace fs = std::filesystem;

namespace talvermin::MacSystemHelper {
namespace {

bool isTargetExecutable(const fs::path& executable, std::string_view bundleIdentifier) {
    const auto bundle = bundleContainingExecutable(executable);
    if (!bundle) return false;
    const auto info = readInfoDictionary(*bundle / "Contents" / "Info.plist");
    if (!info) return false;
    const auto identifier = info->find("CFBundleIdentifier");
    return identifier != info->end() && identifier->second == bundleIdentifier;
}

// Polls `done` every `interval` until the deadline; a stop request ends the wait at once. On the
// monotonic clock: a step of the wall clock neither cuts the wait short nor draws it out.
template <typename Predicate>
bool waitUntil(std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds interval,
               std::stop_token stop, Predicate done) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        if (wake.wait_for(lock, stop, interval, [] { return false; }) || stop.stop_requested()) return false;
    }
    return false;
}

} // namespace

std::string detectHardwareArch() { return platform::machineArchitecture(); }

std::vector<RunningApplication> runningTargetApps(std::string_view bundleIdentifier) {
    std::vector<RunningApplication> apps;
    const auto isTarget = [bundleIdentifier](const fs::path& executable) {
        return isTargetExecutable(executable, bundleIdentifier);
    };
    for (auto& process : platform::processesOfCurrentUser(isTarget)) {
        apps.emplace_back(process.pid, std::move(process.handle),
                          bundleContainingExecutable(process.executable).value_or(fs::path()));
    }
    return apps;
}

bool terminateRunningApps(const std::vector<RunningApplication>& apps, double timeoutSeconds, std::stop_token stop) {
    using namespace std::chrono;
    auto allTerminated = [&] {
        for (const auto& app : apps) {
            if (!app.isTerminated()) return false;
        }
        return true;
    };
    // After a cancel nothing more is asked of the application: the user chose to keep it.
    if (stop.stop_requested()) return allTerminated();
    for (const auto& app : apps) app.terminate();
    const auto politeDeadline =
        steady_clock::now() + duration_cast<steady_clock::duration>(duration<double>(std::max(timeoutSeconds, 0.0)));
    if (waitUntil(politeDeadline, milliseconds(150), stop, allTerminated)) return true;
    if (stop.stop_requested()) return allTerminated();
    for (const auto& app : apps) {
        if (!app.isTerminated()) app.forceTerminate();
    }
    if (waitUntil(steady_clock::now() + seconds(3), milliseconds(100), stop, allTerminated)) return true;
    return allTerminated();
}

} // namespace talvermin::MacSystemHelper
