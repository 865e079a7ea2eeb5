// Finding and closing running copies of the installed application, and the hardware.
#include <charconv>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <thread>
#include <unistd.h>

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

template <typename Predicate>
bool waitUntil(std::chrono::system_clock::time_point deadline, std::chrono::milliseconds interval, Predicate done) {
    while (std::chrono::system_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(interval);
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
    const uid_t me = ::getuid();
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const auto name = entry.path().filename().string();
        pid_t pid = 0;
        if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc() || pid == ::getpid()) continue;
        struct stat owner {};
        if (::stat(entry.path().c_str(), &owner) != 0 || owner.st_uid != me) continue;
        // Hold the process first, then look at it: a PID reused in between is what we check.
        RunningApplication app(pid);
        if (app.isTerminated()) continue;
        std::error_code linkError;
        const auto executable = fs::read_symlink(entry.path() / "exe", linkError);
        if (!linkError && isTargetExecutable(executable)) apps.push_back(std::move(app));
    }
    return apps;
}

bool terminateRunningApps(const std::vector<RunningApplication>& apps, double timeoutSeconds) {
    using namespace std::chrono;
    auto allTerminated = [&] {
        for (const auto& app : apps) {
            if (!app.isTerminated()) return false;
        }
        return true;
    };
    for (const auto& app : apps) app.terminate();
    const auto politeDeadline =
        system_clock::now() + duration_cast<system_clock::duration>(duration<double>(std::max(timeoutSeconds, 0.0)));
    if (waitUntil(politeDeadline, milliseconds(150), allTerminated)) return true;
    for (const auto& app : apps) {
        if (!app.isTerminated()) app.forceTerminate();
    }
    if (waitUntil(system_clock::now() + seconds(3), milliseconds(100), allTerminated)) return true;
    return allTerminated();
}

} // namespace talvermin::MacSystemHelper
