// Finding and closing running copies of the installed application, and the hardware.
#include <condition_variable>
#include <mutex>
#include <sys/utsname.h>

#include "talvermin/platform/process.hpp"
#include "talvermin/system/bundle.hpp"
#include "talvermin/system/system_helper.hpp"

namespace fs = std::filesystem;

namespace talvermin::MacSystemHelper {
namespace {

bool isTargetExecutable(const fs::path& executable) {
    const auto bundle = bundleContainingExecutable(executable);
    if (!bundle) return false;
    const auto info = readInfoDictionary(*bundle / "Contents" / "Info.plist");
    if (!info) return false;
    const auto identifier = info->find("CFBundleIdentifier");
    return identifier != info->end() && identifier->second == targetBundleID;
}

// Polls `done` every `interval` until the deadline; a stop request ends the wait at once.
template <typename Predicate>
bool waitUntil(std::chrono::system_clock::time_point deadline, std::chrono::milliseconds interval,
               std::stop_token stop, Predicate done) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    while (std::chrono::system_clock::now() < deadline) {
        if (done()) return true;
        if (wake.wait_for(lock, stop, interval, [] { return false; }) || stop.stop_requested()) return false;
    }
    return false;
}

} // namespace

std::string detectHardwareArch() {
    utsname name{};
    if (::uname(&name) != 0) return "x64";
    const std::string_view machine = name.machine;
    return machine == "aarch64" || machine == "arm64" ? "arm64" : "x64";
}

std::vector<RunningApplication> runningTargetApps() {
    std::vector<RunningApplication> apps;
    for (auto& process : platform::processesOfCurrentUser()) {
        if (!process.executable.empty() && isTargetExecutable(process.executable)) {
            apps.emplace_back(process.pid, std::move(process.handle));
        }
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
        system_clock::now() + duration_cast<system_clock::duration>(duration<double>(std::max(timeoutSeconds, 0.0)));
    if (waitUntil(politeDeadline, milliseconds(150), stop, allTerminated)) return true;
    if (stop.stop_requested()) return allTerminated();
    for (const auto& app : apps) {
        if (!app.isTerminated()) app.forceTerminate();
    }
    if (waitUntil(system_clock::now() + seconds(3), milliseconds(100), stop, allTerminated)) return true;
    return allTerminated();
}

} // namespace talvermin::MacSystemHelper
