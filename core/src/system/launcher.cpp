#include "talvermin/system/launcher.hpp"

#include "talvermin/failure/failure.hpp"

#include "talvermin/platform/process.hpp"
#include "talvermin/system/bundle.hpp"

namespace talvermin {

void launchApplication(const std::filesystem::path& bundle) {
    const auto info = readInfoDictionary(bundle / "Contents" / "Info.plist");
    const auto found = info ? info->find("CFBundleExecutable") : InfoDictionary::const_iterator();
    // The name must stay inside Contents/MacOS.
    if (!info || found == info->end() || found->second.empty() || found->second == "." || found->second == ".." ||
        found->second.find('/') != std::string::npos) {
        throw Failure("The application at \"" + bundle.string() + "\" names no executable to launch.");
    }
    platform::SpawnRequest request;
    request.executable = (bundle / "Contents" / "MacOS" / found->second).string();
    request.workingDirectory = "/";
    request.detach = platform::SpawnRequest::Detach::session;
    platform::spawnProcess(request);
}

} // namespace talvermin
