// talvermin-installer: the window when a display is available, the headless front end
// otherwise (or with --headless).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "headless_app.hpp"
#include "installer_window.hpp"
#include "talvermin/system/system_helper.hpp"

namespace {

// Where to install instead of /Applications and ~/Applications (tests, demos).
talvermin::SystemContext contextFromEnvironment() {
    auto context = talvermin::SystemContext::current();
    if (const char* folder = std::getenv("TALVERMIN_APPLICATIONS_DIR"); folder != nullptr && *folder != '\0') {
        context.systemApplicationsFolder = folder;
    }
    if (const char* folder = std::getenv("TALVERMIN_USER_APPLICATIONS_DIR"); folder != nullptr && *folder != '\0') {
        context.userApplicationsFolder = folder;
    }
    return context;
}

bool displayAvailable() {
    for (const char* variable : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        if (const char* value = std::getenv(variable); value != nullptr && *value != '\0') return true;
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv, argv + argc);
    bool headless = false;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == "--help" || arguments[i] == "-h") {
            std::fputs(talvermin::headless::usage().c_str(), stdout);
            return 0;
        }
        headless = headless || arguments[i] == "--headless";
    }
    if (headless || !displayAvailable()) return talvermin::headless::run(arguments, contextFromEnvironment());
    return talvermin::qt::runWithWindow(argc, argv, contextFromEnvironment());
}
