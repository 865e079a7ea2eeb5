// talvermin-installer: the window when a display is available, the headless front end
// otherwise (or with --headless).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "headless_app.hpp"
#include "installer_window.hpp"
#include "talvermin/platform/signal_watch.hpp"
#include "talvermin/system/system_helper.hpp"

namespace {

// A window can open: Qt's platform is named, a Wayland display is set, or DISPLAY names a
// remote X server or a local one whose socket exists (a stale DISPLAY must not stop the
// installer; it runs headless instead).
bool displayAvailable() {
    for (const char* variable : {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY"}) {
        if (const char* value = std::getenv(variable); value != nullptr && *value != '\0') return true;
    }
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') return false;
    const std::string name = display;
    if (!name.starts_with(':')) return true;
    const auto number = name.substr(1, name.find('.') == std::string::npos ? std::string::npos : name.find('.') - 1);
    return std::filesystem::exists("/tmp/.X11-unix/X" + number);
}

} // namespace

int main(int argc, char** argv) {
    talvermin::platform::SignalWatch::ignoreBrokenPipes();
    const std::vector<std::string> arguments(argv, argv + argc);
    bool headless = false;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == "--help" || arguments[i] == "-h") {
            std::fputs(talvermin::headless::usage().c_str(), stdout);
            return 0;
        }
        headless = headless || arguments[i] == "--headless";
    }
    if (headless || !displayAvailable()) return talvermin::headless::run(arguments, talvermin::headless::contextFromEnvironment());
    return talvermin::qt::runWithWindow(argc, argv, talvermin::headless::contextFromEnvironment());
}
