// The demo "Talvermin IDE": records that it started, with its version and where it runs from,
// in the file named by TALVERMIN_DEMO_LOG, then stays up for a little while like an app would
// (TALVERMIN_DEMO_STAY seconds, 5 by default).
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "talvermin/system/bundle.hpp"

int main() {
    const auto executable = talvermin::currentExecutablePath();
    const auto bundle = talvermin::bundleContainingExecutable(executable);
    std::string version = "(unknown version)";
    if (bundle) {
        const auto info = talvermin::readInfoDictionary(*bundle / "Contents" / "Info.plist");
        if (info && info->contains("CFBundleShortVersionString")) version = info->at("CFBundleShortVersionString");
    }
    if (const char* log = std::getenv("TALVERMIN_DEMO_LOG"); log != nullptr && *log != '\0') {
        if (std::FILE* out = std::fopen(log, "a")) {
            std::fprintf(out, "Talvermin IDE %s started (pid %d) from %s\n", version.c_str(), static_cast<int>(::getpid()),
                         bundle ? bundle->c_str() : executable.c_str());
            std::fclose(out);
        }
    }
    const char* stay = std::getenv("TALVERMIN_DEMO_STAY");
    ::sleep(stay != nullptr && *stay != '\0' ? static_cast<unsigned>(std::atoi(stay)) : 5u);
    return 0;
}
