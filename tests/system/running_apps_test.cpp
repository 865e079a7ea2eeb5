// Finding and closing running copies, with real processes started from real bundles.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

#include "bundles.hpp"
#include "talvermin/system/system_helper.hpp"
#include "temp_dir.hpp"
#include "timing.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace talvermin;
using test::TempDir;

namespace {

// A child process running the fake application from a bundle; reaped (and killed if need be)
// at the end of the test.
class AppProcess {
public:
    AppProcess(const fs::path& bundle, bool ignoreTerm) : AppProcess(bundle, ignoreTerm ? std::vector<std::string>{"--ignore-term"} : std::vector<std::string>{}) {}
    AppProcess(const fs::path& bundle, std::vector<std::string> arguments) {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        const std::string executable = (bundle / "Contents/MacOS/talvermin-ide").string();
        std::vector<char*> argv{const_cast<char*>(executable.c_str())};
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        EXPECT_EQ(::posix_spawn(&pid_, executable.c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        char ready[6];
        EXPECT_EQ(::read(fds[0], ready, sizeof ready), 6); // its signal handling is in place
        ::close(fds[0]);
    }
    AppProcess(const AppProcess&) = delete;
    AppProcess& operator=(const AppProcess&) = delete;
    ~AppProcess() {
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
            reap();
        }
    }
    pid_t pid() const { return pid_; }
    // The signal that ended it.
    int reap() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
        return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }

private:
    pid_t pid_ = 0;
    bool reaped_ = false;
};

class RunningApps : public ::testing::Test {
protected:
    fs::path appBundle(const std::string& name, const std::string& identifier = test::testBundleIdentifier()) {
        test::BundleSpec spec;
        spec.identifier = identifier;
        const auto bundle = test::makeBundle(dir.path(), name, spec);
        fs::copy_file(FAKE_APP, bundle / "Contents/MacOS/talvermin-ide", fs::copy_options::overwrite_existing);
        return bundle;
    }

    static bool listed(pid_t pid) {
        for (const auto& app : MacSystemHelper::runningTargetApps(test::testBundleIdentifier())) {
            if (app.processIdentifier() == pid) return true;
        }
        return false;
    }

    TempDir dir;
};

} // namespace

TEST_F(RunningApps, FindsInstancesByBundleIdentifier) {
    AppProcess ours(appBundle("Talvermin IDE.app"), false);
    AppProcess renamed(appBundle("Old Copy.app"), false);
    AppProcess other(appBundle("Other.app", "com.example.other"), false);
    EXPECT_TRUE(listed(ours.pid()));
    EXPECT_TRUE(listed(renamed.pid()));
    EXPECT_FALSE(listed(other.pid()));
    EXPECT_FALSE(listed(::getpid()));
}

TEST_F(RunningApps, PoliteTerminationIsEnoughForAWellBehavedApp) {
    AppProcess app(appBundle("Talvermin IDE.app"), false);
    std::vector<RunningApplication> apps;
    apps.emplace_back(app.pid());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(MacSystemHelper::terminateRunningApps(apps, 5.0));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s * test::slowBuildFactor);
    EXPECT_EQ(app.reap(), SIGTERM);
}

TEST_F(RunningApps, AnAppIgnoringTheRequestIsForced) {
    for (double timeout : {0.3, 0.0}) {
        AppProcess app(appBundle("Talvermin IDE.app"), true);
        std::vector<RunningApplication> apps;
        apps.emplace_back(app.pid());
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(MacSystemHelper::terminateRunningApps(apps, timeout));
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_GE(elapsed, std::chrono::duration<double>(timeout));
        EXPECT_LT(elapsed, std::chrono::duration<double>(timeout) + 1s * test::slowBuildFactor);
        EXPECT_EQ(app.reap(), SIGKILL);
    }
}

// A cancel ends the wait for a running copy at once, and the copy is never forced to quit: the
// user chose to keep it. The stop comes before the polite request, or while the wait is on.
TEST_F(RunningApps, AStopEndsTheWaitAndNothingIsForced) {
    for (bool stopFirst : {true, false}) {
        const auto record = dir / ("term-" + std::to_string(stopFirst));
        AppProcess app(appBundle("Talvermin IDE.app"), {"--record-term", record.string()});
        std::vector<RunningApplication> apps;
        apps.emplace_back(app.pid());
        std::stop_source stop;
        if (stopFirst) stop.request_stop();
        std::jthread cancel([&] {
            while (!fs::exists(record) && !stop.stop_requested()) std::this_thread::sleep_for(2ms);
            stop.request_stop(); // the polite request has arrived: the wait is on
        });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(MacSystemHelper::terminateRunningApps(apps, 30.0, stop.get_token()));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s * test::slowBuildFactor);
        EXPECT_EQ(fs::exists(record), !stopFirst) << stopFirst;
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(::waitpid(app.pid(), nullptr, WNOHANG), 0) << "the running copy was killed";
    }
}

TEST_F(RunningApps, EmptyListReturnsAtOnce) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(MacSystemHelper::terminateRunningApps({}, 8.0));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 50ms * test::slowBuildFactor);
}

TEST_F(RunningApps, AReusedProcessIdIsNeverSignalled) {
    const auto bundle = appBundle("Talvermin IDE.app");
    std::optional<AppProcess> first(std::in_place, bundle, false);
    const pid_t pid = first->pid();
    RunningApplication handle(pid);
    ::kill(pid, SIGKILL);
    first.reset(); // reaped: the number is free again
    EXPECT_TRUE(handle.isTerminated());

    // Ask the kernel to hand the same number to the next process (needs root in this PID namespace).
    FILE* lastPid = std::fopen("/proc/sys/kernel/ns_last_pid", "w");
    if (lastPid == nullptr) GTEST_SKIP() << "cannot choose process IDs here";
    std::fprintf(lastPid, "%d", pid - 1);
    if (std::fclose(lastPid) != 0) GTEST_SKIP() << "cannot choose process IDs here";
    AppProcess successor(bundle, false);
    if (successor.pid() != pid) GTEST_SKIP() << "another process took the ID first";

    std::vector<RunningApplication> apps;
    apps.push_back(std::move(handle));
    EXPECT_TRUE(MacSystemHelper::terminateRunningApps(apps, 0.2));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(::kill(successor.pid(), 0), 0); // alive and unharmed
    EXPECT_EQ(::waitpid(successor.pid(), nullptr, WNOHANG), 0);
}

TEST(HardwareArch, IsOneOfTheTwoNames) {
    const auto arch = MacSystemHelper::detectHardwareArch();
#if defined(__aarch64__)
    EXPECT_EQ(arch, "arm64");
#else
    EXPECT_EQ(arch, "x64");
#endif
}
