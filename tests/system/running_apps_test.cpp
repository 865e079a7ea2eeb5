// Finding and closing running copies, with real processes started from real bundles.
#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <thread>

#include "bundles.hpp"
#include "child_process.hpp"
#include "talvermin/system/system_helper.hpp"
#include "temp_dir.hpp"
#include "timing.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace talvermin;
using test::TempDir;

namespace {

// Starts the fake application from a bundle; returns once its signal handling is in place.
test::ChildProcess startApp(const fs::path& bundle, const std::vector<std::string>& arguments = {}) {
    // The pipe is there only for the "ready" line. A signal sent before that line could reach the
    // application while its options, such as --ignore-term, have no effect yet.
    test::ChildProcess app(bundle / "Contents/MacOS/talvermin-ide", arguments, {.standardOutput = test::Sink::pipe()});
    // An EXPECT, since gtest's ASSERT macros cannot be used in a function that returns a value.
    EXPECT_TRUE(app.waitFor("ready\n")) << app.output();
    app.closeOutput();
    return app;
}

// Each test gets its own folder of bundles. As a fixture member, the folder outlives the processes
// held in the test's local variables, so their bundles exist for as long as they do.
class RunningApps : public ::testing::Test {
protected:
    fs::path appBundle(const std::string& name, const std::string& identifier = test::testBundleIdentifier()) {
        test::BundleSpec spec;
        spec.identifier = identifier;
        const auto bundle = test::makeBundle(dir.path(), name, spec);
        // The identifier comes from the bundle around the executable, so the same fake program can
        // play the target application or a foreign one.
        fs::copy_file(FAKE_APP, bundle / "Contents/MacOS/talvermin-ide", fs::copy_options::overwrite_existing);
        return bundle;
    }

    static bool listed(pid_t pid) {
        // Looks for one process ID instead of counting results, so other copies running on the
        // machine do not disturb the answer.
        for (const auto& app : MacSystemHelper::runningTargetApps(test::testBundleIdentifier())) {
            if (app.processIdentifier() == pid) return true;
        }
        return false;
    }

    TempDir dir;
};

} // namespace

TEST_F(RunningApps, FindsInstancesByBundleIdentifier) {
    const auto ours = startApp(appBundle("Talvermin IDE.app"));
    // The bundle's file name plays no part: a renamed copy with the same identifier is found,
    // while "Other.app", running the same program under another identifier, is not.
    const auto renamed = startApp(appBundle("Old Copy.app"));
    const auto other = startApp(appBundle("Other.app", "com.example.other"));
    EXPECT_TRUE(listed(ours.pid()));
    EXPECT_TRUE(listed(renamed.pid()));
    EXPECT_FALSE(listed(other.pid()));
    EXPECT_FALSE(listed(::getpid()));
}

TEST_F(RunningApps, PoliteTerminationIsEnoughForAWellBehavedApp) {
    auto app = startApp(appBundle("Talvermin IDE.app"));
    std::vector<RunningApplication> apps;
    apps.emplace_back(app.pid());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(MacSystemHelper::terminateRunningApps(apps, 5.0));
    // Far below the 5 second limit, which shows that the wait ends when the application does. The
    // factor widens the time limits for slow builds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s * test::slowBuildFactor);
    // Death by SIGTERM shows that the polite request was enough and no SIGKILL got there first.
    EXPECT_EQ(app.finish().signal, SIGTERM);
}

TEST_F(RunningApps, AnAppIgnoringTheRequestIsForced) {
    // A limit of zero goes to force without a grace period. With 0.3 the call must last at least
    // 0.3 s, so the application gets all its time, and at most 1 s more, times the slow build
    // factor.
    for (double timeout : {0.3, 0.0}) {
        auto app = startApp(appBundle("Talvermin IDE.app"), {"--ignore-term"});
        std::vector<RunningApplication> apps;
        apps.emplace_back(app.pid());
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(MacSystemHelper::terminateRunningApps(apps, timeout));
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_GE(elapsed, std::chrono::duration<double>(timeout));
        EXPECT_LT(elapsed, std::chrono::duration<double>(timeout) + 1s * test::slowBuildFactor);
        EXPECT_EQ(app.finish().signal, SIGKILL);
    }
}

// A cancel ends the wait for a running copy at once, and the copy is never forced to quit: the
// user chose to keep it. The stop comes before the polite request, or while the wait is on.
TEST_F(RunningApps, AStopEndsTheWaitAndNothingIsForced) {
    for (bool stopFirst : {true, false}) {
        // The application writes this file when SIGTERM reaches it, so its existence tells whether
        // the polite request was sent.
        const auto record = dir / ("term-" + std::to_string(stopFirst));
        auto app = startApp(appBundle("Talvermin IDE.app"), {"--record-term", record.string()});
        std::vector<RunningApplication> apps;
        apps.emplace_back(app.pid());
        std::stop_source stop;
        if (stopFirst) stop.request_stop();
        // Declared after the stop source, so the jthread joins before the source goes away. When
        // the stop came first, its loop ends at once.
        std::jthread cancel([&] {
            while (!fs::exists(record) && !stop.stop_requested()) std::this_thread::sleep_for(2ms);
            stop.request_stop(); // the polite request has arrived: the wait is on
        });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(MacSystemHelper::terminateRunningApps(apps, 30.0, stop.get_token()));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s * test::slowBuildFactor);
        // A stop that came first must prevent even the polite request: no record when stopFirst is
        // true, a record when it is false.
        EXPECT_EQ(fs::exists(record), !stopFirst) << stopFirst;
        // Gives a late SIGKILL time to take effect before the application is checked.
        std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(app.running()) << "the running copy was killed";
    }
}

TEST_F(RunningApps, EmptyListReturnsAtOnce) {
    const auto start = std::chrono::steady_clock::now();
    // With nothing to close the answer is success, and the 8 seconds are not waited out.
    EXPECT_TRUE(MacSystemHelper::terminateRunningApps({}, 8.0));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 50ms * test::slowBuildFactor);
}

TEST_F(RunningApps, AReusedProcessIdIsNeverSignalled) {
    const auto bundle = appBundle("Talvermin IDE.app");
    // Held in an optional so that it can be destroyed, and the process reaped, in the middle of
    // the test.
    std::optional<test::ChildProcess> first(startApp(bundle));
    const pid_t pid = first->pid();
    // Taken while the process is alive, so the handle stands for this process and not merely for
    // its number.
    RunningApplication handle(pid);
    ::kill(pid, SIGKILL);
    first.reset(); // reaped: the number is free again
    EXPECT_TRUE(handle.isTerminated());

    // Ask the kernel to hand the same number to the next process (needs root in this PID namespace).
    FILE* lastPid = std::fopen("/proc/sys/kernel/ns_last_pid", "w");
    if (lastPid == nullptr) GTEST_SKIP() << "cannot choose process IDs here";
    // Linux gives the next process the number after this one: to get 4321 again, 4320 is written.
    std::fprintf(lastPid, "%d", pid - 1);
    // The text is buffered, so a refusal by the kernel may show only when closing flushes it.
    if (std::fclose(lastPid) != 0) GTEST_SKIP() << "cannot choose process IDs here";
    auto successor = startApp(bundle);
    if (successor.pid() != pid) GTEST_SKIP() << "another process took the ID first";

    std::vector<RunningApplication> apps;
    apps.push_back(std::move(handle));
    // Success, because the process behind the handle is already over, although its number is in
    // use again.
    EXPECT_TRUE(MacSystemHelper::terminateRunningApps(apps, 0.2));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(::kill(successor.pid(), 0), 0); // alive and unharmed
    // Needed besides the signal 0 check, which also succeeds for a child that has died but has not
    // been reaped.
    EXPECT_TRUE(successor.running());
}

TEST(HardwareArch, IsOneOfTheTwoNames) {
    const auto arch = MacSystemHelper::detectHardwareArch();
#if defined(__aarch64__)
    // The architecture this test was compiled for decides the expected name; anything other than
    // 64-bit ARM counts as "x64".
    EXPECT_EQ(arch, "arm64");
#else
    EXPECT_EQ(arch, "x64");
#endif
}
