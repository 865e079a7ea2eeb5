/*
 * Runs the installer with a window, from signal handling through configuration to the event loop,
 * and turns the outcome into an exit status. The order of the locals matters, since they are
 * destroyed in reverse: the relay outlives the signal watch that calls it, and is detached before
 * the application goes. The relay's action is set first for the alert or the controller, whichever
 * is open.
 */
#include "run_with_window.hpp"

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "dark_alert.hpp"
#include "installer_icon.hpp"
#include "shown_text.hpp"
#include "signal_relay.hpp"
#include "talvermin/manifest/manifest_error.hpp"
#include "talvermin/platform/signal_watch.hpp"
#include "talvermin/system/support_log.hpp"
#include "talvermin/text/text.hpp"
#include "window_controller.hpp"

namespace talvermin::qt {

int runWithWindow(int argc, char** argv, const SystemContext& context, PipelineOptions options) {
    // SIGINT, SIGTERM and SIGHUP act as Cancel. The watch comes first, so that every thread, Qt's
    // included, leaves those signals to it.
    SignalRelay relay;
    const platform::SignalWatch signalWatch([&relay](int) { relay.relay(); });
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false); // the run's end decides when to quit
    struct Detach {
        SignalRelay& relay;
        ~Detach() { relay.detach(); }
    } detachBeforeTheApplicationGoes{relay};
    // A signal that came before this point was only counted, so the run ends here with status 3,
    // before any configuration is read.
    if (relay.attach(&application)) return 3;
    QApplication::setWindowIcon(installerIcon());
    QApplication::setApplicationName("Talvermin IDE Installer");
    useWindowLookForToolTips();
    // Declared outside the try block so that it outlives it and the controller can be built from
    // it.
    std::optional<InstallerConfiguration> config;
    SupportLog log(SupportLog::defaultFile(), std::vector<std::string>(argv, argv + argc));
    try {
        config = InstallerConfiguration::load(std::vector<std::string>(argv, argv + argc));
    } catch (const ManifestError& error) {
        log.write(std::string("Invalid Installer Configuration: ") + error.what());
        log.write("exit status 2");
        // Said where scripts and logs see it too, as the terminal front end says it.
        std::fprintf(stderr, "Invalid Installer Configuration: %s\n", text::shownSafely(error.what()).c_str());
        DarkAlert alert(nullptr, DarkAlert::Style::critical, "Invalid Installer Configuration",
                        toQ(error.what()));
        if (const char* folder = std::getenv("TALVERMIN_SNAPSHOT_DIR"); folder != nullptr && *folder != '\0') {
            alert.setSnapshotFile(std::filesystem::path(folder) / "alert-configuration.png");
        }
        relay.action = [&alert] { alert.close(); }; // a cancelling signal dismisses it
        alert.exec();
        return 2;
    }
    InstallerWindowController controller(*config, context, std::move(options), &log);
    if (const char* folder = std::getenv("TALVERMIN_SNAPSHOT_DIR"); folder != nullptr && *folder != '\0') {
        controller.setSnapshotFolder(folder);
    }
    relay.action = [&controller] { controller.handleSignal(); };
    controller.showWindow();
    controller.startInstall();
    const int status = QApplication::exec();
    // The controller is destroyed before the relay is detached; a call queued in between finds no
    // action and does nothing.
    relay.action = nullptr;
    log.write("exit status " + std::to_string(status));
    return status;
}

} // namespace talvermin::qt
