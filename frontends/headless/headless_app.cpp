#include "headless_app.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "headless_display.hpp"
#include "talvermin/text/text.hpp"
#include "talvermin/manifest/manifest_error.hpp"
#include "talvermin/pipeline/install_session.hpp"
#include "talvermin/platform/signal_watch.hpp"

namespace talvermin::headless {

SystemContext contextFromEnvironment() {
    auto context = SystemContext::current();
    if (const char* folder = std::getenv("TALVERMIN_APPLICATIONS_DIR"); folder != nullptr && *folder != '\0') {
        context.systemApplicationsFolder = folder;
    }
    if (const char* folder = std::getenv("TALVERMIN_USER_APPLICATIONS_DIR"); folder != nullptr && *folder != '\0') {
        context.userApplicationsFolder = folder;
    }
    if (const char* identifier = std::getenv("TALVERMIN_APPLICATION_IDENTIFIER"); identifier != nullptr && *identifier != '\0') {
        context.runningAppIdentifier = identifier;
    }
    return context;
}

std::string usage() {
    return "Usage: talvermin-installer [--headless [--yes] [--no-launch]] [--channel=NAME] [--updates-url=URL]\n"
           "\n"
           "Installs the latest Talvermin IDE from the update server into /Applications, or into\n"
           "~/Applications when /Applications is not writable, and launches it.\n"
           "\n"
           "  --channel=NAME       update channel (default: stable, or the installer's own setting)\n"
           "  --updates-url=URL    https address of the update server\n"
           "  --headless           run without a window; progress goes to standard error\n"
           "  --yes                (headless) close a running Talvermin IDE without asking\n"
           "  --no-launch          (headless) install, but do not launch the application\n"
           "  --help               show this text\n"
           "\n"
           "Without --yes, a running Talvermin IDE is closed only if you agree at the terminal;\n"
           "with no terminal to ask, the install is cancelled instead. Ctrl-C (SIGINT), SIGTERM,\n"
           "SIGHUP or standard error going away cancels; an application swap that is under way is\n"
           "completed or rolled back first, and then the run ends without launching: exit status 0\n"
           "if the new version was put in place, 3 if not.\n"
           "The window is used when a display is available, unless --headless is given.\n"
           "\n"
           "Exit status: 0 installed, 1 failed, 2 invalid configuration, 3 cancelled.\n"
           "\n"
           "Environment: TMPDIR (working folder), SSL_CERT_FILE (certificates to trust), the usual\n"
           "proxy variables, TALVERMIN_APPLICATIONS_DIR / TALVERMIN_USER_APPLICATIONS_DIR to\n"
           "install somewhere other than /Applications and ~/Applications, and\n"
           "TALVERMIN_APPLICATION_IDENTIFIER to look for running copies by another bundle identifier\n"
           "than com.talvermin.ide (tests and demos).\n";
}

int run(const std::vector<std::string>& arguments, const SystemContext& context, PipelineOptions pipelineOptions) {
    const auto has = [&](const char* flag) { return std::find(arguments.begin() + 1, arguments.end(), flag) != arguments.end(); };
    HeadlessOptions options{has("--yes"), !has("--no-launch")};

    std::optional<InstallerConfiguration> config;
    try {
        config = InstallerConfiguration::load(arguments);
    } catch (const ManifestError& error) {
        std::fprintf(stderr, "Invalid Installer Configuration: %s\n", text::shownSafely(error.what()).c_str());
        return ExitStatus::invalidConfiguration;
    }

    MainQueue queue;
    HeadlessDisplay display(queue, options);
    pipelineOptions.launch = options.launch;
    InstallSession session(*config, context, display, pipelineOptions);

    // SIGINT, SIGTERM and SIGHUP cancel. The run then ends by itself and says how; if it has not
    // within the grace time, or at a second signal, it is given up, though never during the swap.
    std::atomic<int> signalCount{0};
    std::atomic<std::chrono::steady_clock::time_point> firstSignal{};
    // Standard error going away (a closed pipe or terminal) cancels as SIGHUP does.
    const auto cancelRun = [&] {
        if (signalCount.load() == 0) firstSignal = std::chrono::steady_clock::now();
        ++signalCount;
        session.cancel();
        queue.interrupt();
    };
    const platform::SignalWatch signalWatch([&](int) { cancelRun(); });
    display.setOnOutputLost(cancelRun);
    const auto giveUpIfDue = [&]() -> std::optional<int> {
        const int count = signalCount.load();
        if (count == 0) return std::nullopt;
        const auto now = std::chrono::steady_clock::now();
        if (count < 2 && now - firstSignal.load() < pipelineOptions.cancelGrace) return std::nullopt;
        if (session.waitForRunEnd(now)) return std::nullopt; // its end is queued: let it report
        session.abandon();
        display.reportCancelled();
        return ExitStatus::cancelled;
    };

    session.startInstall();
    if (signalCount.load() > 0) session.cancel(); // a signal that came before the run began
    return queue.run(giveUpIfDue);
}

} // namespace talvermin::headless
