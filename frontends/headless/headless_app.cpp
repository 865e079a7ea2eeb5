/*
 * Carries out one install from the command line and turns its outcome into an exit status.
 * Arguments are checked first and the configuration is loaded next; either can end the run before
 * a session exists. The session then reports through the logging display to the terminal display,
 * which posts its output to the queue that run() works through. Signals and a lost standard error
 * share one cancel path, which cancels the session and interrupts the queue, and a callback given
 * to the queue decides when to stop waiting for the session.
 */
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
#include "talvermin/pipeline/logged_display.hpp"
#include "talvermin/platform/signal_watch.hpp"

namespace talvermin::headless {

SystemContext contextFromEnvironment() {
    auto context = SystemContext::current();
    // An empty variable counts as unset, so it cannot replace the default folder with an empty
    // path.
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

// This text is kept by hand: an option added to knownOptions, or a changed exit status, has to be
// entered here as well.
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

namespace {

// An empty value marks a plain flag. refusedArgument() uses it both to demand a '=' and to forbid
// one.
struct KnownOption {
    std::string_view name;
    std::string_view value; // what the value is, for options that take one
};
constexpr KnownOption knownOptions[] = {{"--headless", {}},   {"--yes", {}},         {"--no-launch", {}},
                                        {"--channel", "NAME"}, {"--updates-url", "URL"}, {"--help", {}}};

// Edits (insertions, deletions, substitutions) that turn one text into the other.
std::size_t editDistance(std::string_view from, std::string_view to) {
    // A single row of the distance table is overwritten in place. Before its update row[j] still
    // holds the value from the row above, row[j - 1] already belongs to the current row, and
    // diagonal keeps the upper-left value that was just overwritten. The starting row is the cost
    // of inserting the first j characters into an empty text.
    std::vector<std::size_t> row(to.size() + 1);
    for (std::size_t j = 0; j <= to.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= from.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= to.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (from[i - 1] == to[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[to.size()];
}

std::string spelled(const KnownOption& option) {
    return std::string(option.name) + (option.value.empty() ? "" : "=" + std::string(option.value));
}

} // namespace

std::optional<std::string> refusedArgument(const std::vector<std::string>& arguments) {
    // Index 0 is the program's name, so checking starts at 1.
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // The short form is not in the table and would otherwise be refused as unknown.
        if (argument == "-h") continue;
        const auto equals = argument.find('=');
        // Without a '=' the position is npos, and substr() then takes the whole argument as the
        // name.
        const std::string_view name = std::string_view(argument).substr(0, equals);
        const auto known = std::find_if(std::begin(knownOptions), std::end(knownOptions),
                                        [&](const KnownOption& option) { return option.name == name; });
        const auto shown = "'" + text::shownSafely(argument) + "'";
        if (known != std::end(knownOptions)) {
            // "--channel beta" is refused here at its first part, before "beta" could be reported
            // as an unexpected argument.
            if (!known->value.empty() && equals == std::string::npos) {
                return "option " + shown + " needs its value after '=': " + spelled(*known);
            }
            if (known->value.empty() && equals != std::string::npos) return "option '" + std::string(name) + "' takes no value";
            continue;
        }
        // Of options equally near, the first in the table is suggested.
        const auto nearest = std::min_element(std::begin(knownOptions), std::end(knownOptions),
                                              [&](const KnownOption& a, const KnownOption& b) {
                                                  return editDistance(name, a.name) < editDistance(name, b.name);
                                              });
        std::string reason = (argument.starts_with("-") ? "unknown option " : "unexpected argument ") + shown;
        // Up to three edits count as a slip: "--chanel" is one edit from "--channel" and gets the
        // hint, while a more distant name is refused without a guess.
        if (argument.starts_with("-") && editDistance(name, nearest->name) <= 3) {
            reason += " (did you mean '" + spelled(*nearest) + "'?)";
        }
        return reason;
    }
    return std::nullopt;
}

int run(const std::vector<std::string>& arguments, const SystemContext& context, PipelineOptions pipelineOptions) {
    if (const auto refused = refusedArgument(arguments)) {
        std::fprintf(stderr, "talvermin-installer: %s\nRun 'talvermin-installer --help' for the options.\n",
                     refused->c_str());
        return ExitStatus::invalidConfiguration;
    }
    // The arguments must hold at least the program's name, which the search skips.
    const auto has = [&](const char* flag) { return std::find(arguments.begin() + 1, arguments.end(), flag) != arguments.end(); };
    HeadlessOptions options{has("--yes"), !has("--no-launch")};

    // Created before the configuration is loaded, so that a failed load is logged too. A refused
    // argument has already returned by then and leaves no entry.
    SupportLog log(SupportLog::defaultFile(), arguments);
    std::optional<InstallerConfiguration> config;
    try {
        config = InstallerConfiguration::load(arguments);
    } catch (const ManifestError& error) {
        std::fprintf(stderr, "Invalid Installer Configuration: %s\n", text::shownSafely(error.what()).c_str());
        log.write(std::string("Invalid Installer Configuration: ") + error.what());
        log.write("exit status 2");
        return ExitStatus::invalidConfiguration;
    }

    // The order of these declarations matters: each object uses those above it, and destruction in
    // reverse order ends the user before what it uses.
    MainQueue queue;
    HeadlessDisplay display(queue, options);
    display.setLogFile(log.file());
    LoggedDisplay logged(display, log);
    pipelineOptions.launch = options.launch;
    InstallSession session(*config, context, logged, pipelineOptions);

    // SIGINT, SIGTERM and SIGHUP cancel. The run then ends by itself and says how; if it has not
    // within the grace time, or at a second signal, it is given up, though never during the swap.
    std::atomic<int> signalCount{0};
    std::atomic<std::chrono::steady_clock::time_point> firstSignal{};
    // Standard error going away (a closed pipe or terminal) cancels as SIGHUP does.
    const auto cancelRun = [&] {
        // The time is stored before the count goes up. giveUpIfDue() reads the count first, so
        // once it sees a signal it never measures the grace time from the clock's epoch.
        if (signalCount.load() == 0) firstSignal = std::chrono::steady_clock::now();
        ++signalCount;
        session.cancel();
        queue.interrupt();
    };
    // Declared after everything cancelRun refers to, so the watch is gone before the session, the
    // queue and the counters are.
    const platform::SignalWatch signalWatch([&](int) { cancelRun(); });
    // A lost output counts as one signal, so a real signal after it is the second and ends the
    // grace time at once.
    display.setOnOutputLost(cancelRun);
    // An empty result means keep waiting; a status means give the run up.
    const auto giveUpIfDue = [&]() -> std::optional<int> {
        const int count = signalCount.load();
        if (count == 0) return std::nullopt;
        const auto now = std::chrono::steady_clock::now();
        if (count < 2 && now - firstSignal.load() < pipelineOptions.cancelGrace) return std::nullopt;
        if (session.waitForRunEnd(now)) return std::nullopt; // its end is queued: let it report
        session.abandon();
        // The session is no longer waited for, so the line is written directly, where terminate()
        // would post it to the queue.
        display.reportCancelled();
        return ExitStatus::cancelled;
    };

    session.startInstall();
    if (signalCount.load() > 0) session.cancel(); // a signal that came before the run began
    const int status = queue.run(giveUpIfDue);
    log.write("exit status " + std::to_string(status));
    return status;
}

} // namespace talvermin::headless
