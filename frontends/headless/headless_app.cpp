#include "headless_app.hpp"

#include <algorithm>
#include <csignal>
#include <mutex>
#include <cstdio>
#include <pthread.h>
#include <thread>
#include <unistd.h>

#include "headless_display.hpp"
#include "talvermin/manifest/manifest_error.hpp"
#include "talvermin/pipeline/install_session.hpp"

namespace talvermin::headless {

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
           "with no terminal to ask, the install is cancelled instead. Ctrl-C (SIGINT) or SIGTERM\n"
           "cancels; an application swap that is under way is completed or rolled back first.\n"
           "The window is used when a display is available, unless --headless is given.\n"
           "\n"
           "Exit status: 0 installed, 1 failed, 2 invalid configuration, 3 cancelled.\n"
           "\n"
           "Environment: TMPDIR (working folder), SSL_CERT_FILE (certificates to trust), the usual\n"
           "proxy variables, and TALVERMIN_APPLICATIONS_DIR / TALVERMIN_USER_APPLICATIONS_DIR to\n"
           "install somewhere other than /Applications and ~/Applications.\n";
}

int run(const std::vector<std::string>& arguments, const SystemContext& context) {
    // Signals are taken by one thread of our own; every other thread inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    const auto has = [&](const char* flag) { return std::find(arguments.begin() + 1, arguments.end(), flag) != arguments.end(); };
    HeadlessOptions options{has("--yes"), !has("--no-launch")};

    std::optional<InstallerConfiguration> config;
    try {
        config = InstallerConfiguration::load(arguments);
    } catch (const ManifestError& error) {
        std::fprintf(stderr, "Invalid Installer Configuration: %s\n", error.what());
        return ExitStatus::invalidConfiguration;
    }

    MainQueue queue;
    HeadlessDisplay display(queue, options);
    PipelineOptions pipelineOptions;
    pipelineOptions.launch = options.launch;
    InstallSession session(*config, context, display, pipelineOptions);

    // Whichever comes first, the end of the run or a signal, decides how the process ends.
    std::mutex ending;
    bool ended = false;
    std::thread signalWatcher([&] {
        int signal = 0;
        if (sigwait(&signals, &signal) != 0) return;
        std::lock_guard lock(ending);
        if (ended) return;
        display.cancelledBySignal();
        session.cancel();
        // On a terminal the live progress line may be open: end it first.
        std::fprintf(stderr, "%sInstallation cancelled.\n", ::isatty(STDERR_FILENO) == 1 ? "\n" : "");
        std::fflush(stderr);
        ::_exit(ExitStatus::cancelled);
    });
    signalWatcher.detach(); // waits in sigwait for the life of the process

    session.startInstall();
    const int status = queue.run();
    {
        std::lock_guard lock(ending); // a cancel by signal under way finishes (and exits) first
        ended = true;
    }
    return status;
}

} // namespace talvermin::headless
