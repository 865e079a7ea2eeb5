// The installer end to end through its headless front end, as it is cancelled: interrupts,
// hang-ups, kills and signals placed at each of its waits, with real processes all round.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <thread>

#include "installer_fixture.hpp"
#include "talvermin/system/file_descriptor.hpp"
#include "timing.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace talvermin;

using Headless = test::InstallerFixture;

TEST_F(Headless, InterruptDuringTheDownloadCancelsAtOnce) {
    publishSlowly();
    auto process = startInstaller(arguments("slow"), environment());
    ASSERT_TRUE(process.waitFor("[Download] Downloading")) << process.finish().output;
    std::this_thread::sleep_for(200ms);
    const auto start = std::chrono::steady_clock::now();
    ::kill(process.pid(), SIGINT);
    const auto result = process.finish();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 1s * test::slowBuildFactor);
    EXPECT_EQ(result.status, 3) << result.output;
    EXPECT_TRUE(result.output.ends_with("Installation cancelled.\n")) << result.output;
    EXPECT_TRUE(workingFolders().empty());
    EXPECT_FALSE(fs::exists(installedApp()));
}

namespace {

// A test name's piece for a signal: "INT" for SIGINT.
std::string signalName(int signal) { return sigabbrev_np(signal); }

} // namespace

class AHelperThatIsRunning : public Headless, public ::testing::WithParamInterface<int> {};

// A helper program that is running ends with the installer, whether the installer is cancelled
// by a signal or killed outright.
TEST_P(AHelperThatIsRunning, EndsWithTheInstaller) {
    const int signal = GetParam();
    publishShared("stable");
    // An installer whose ditto takes its time.
    const auto marker = dir / "ditto-ran";
    const auto slowInstaller = installerWithHangingHelper("ditto", marker);
    // The helper started by this run (the marker holds its process ID): the test looks at no
    // other process of the machine.
    auto helperLeft = [&] {
        const pid_t pid = std::atoi(test::readFile(marker).c_str());
        const FileDescriptor cmdline(::open(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC));
        char text[16] = {};
        return pid > 0 && cmdline && ::read(cmdline.get(), text, sizeof text) == 9 && std::memcmp(text, "sleep\0" "60\0", 9) == 0;
    };
    auto process = startInstaller(arguments("stable"), environment(), slowInstaller);
    ASSERT_TRUE(process.waitFor("[Verify] Extracting")) << process.finish().output;
    for (int i = 0; i < 250 && !fs::exists(marker); ++i) std::this_thread::sleep_for(20ms);
    ::kill(process.pid(), signal);
    const auto result = process.finish();
    if (signal == SIGKILL) {
        EXPECT_EQ(result.status, 128 + SIGKILL);
    } else {
        EXPECT_EQ(result.status, 3) << result.output;
        EXPECT_TRUE(result.output.ends_with("Installation cancelled.\n")) << result.output;
        EXPECT_TRUE(workingFolders().empty());
    }
    bool left = helperLeft();
    for (int i = 0; i < 100 && left; ++i, left = helperLeft()) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(left) << "helper left running after signal " << signal;
}

INSTANTIATE_TEST_SUITE_P(Headless, AHelperThatIsRunning, ::testing::Values(SIGINT, SIGHUP, SIGKILL),
                         [](const auto& row) { return signalName(row.param); });

namespace {

struct SignalsAtAWait {
    const char* wait;
    std::vector<int> signals;
    int status = 3;
};

const SignalsAtAWait signalsAtWaits[] = {
    {"manifest", {SIGINT}},          {"download", {SIGTERM}},         {"transferStart", {SIGHUP}},
    {"download", {SIGINT, SIGINT}},  {"swap", {SIGHUP}, 0},           {"swap", {SIGINT, SIGTERM}, 0},
    {"finish", {SIGTERM}, 0},        {"finish", {SIGINT, SIGINT}, 0},
};

// "download_INT_INT"
std::string signalsName(const ::testing::TestParamInfo<SignalsAtAWait>& info) {
    std::string name = info.param.wait;
    for (int signal : info.param.signals) name += "_" + signalName(signal);
    return name;
}

} // namespace

class SignalsAtEachWait : public Headless, public ::testing::WithParamInterface<SignalsAtAWait> {};

// Signals placed exactly at a wait of the run (the installer stops itself there; the signals
// arrive as it goes on): the run ends at once, says what is on disk, and leaves no working
// folder. During the swap, even a second signal waits for the swap, and nothing is launched;
// after it, the old copy's removal stops and what is left of it waits under its backup name for
// the next run, which removes it.
TEST_P(SignalsAtEachWait, EndTheRunAtOnce) {
    const auto& c = GetParam();
    publishShared("stable");
    const std::string label = std::string(c.wait) + " x" + std::to_string(c.signals.size());
    test::writeFile(test::makeBundle(dir / "Applications", "Talvermin IDE.app") / "Contents/Resources/version.txt", "old");
    auto env = environment();
    env.push_back(std::string("TALVERMIN_TEST_STOP_AT=") + c.wait);
    auto process = startInstaller(arguments("stable"), env, suite_->pausedInstaller);
    ASSERT_TRUE(process.waitUntilStopped()) << label << ": " << process.finish().output;
    for (int signal : c.signals) ::kill(process.pid(), signal);
    const auto start = std::chrono::steady_clock::now();
    ::kill(process.pid(), SIGCONT);
    const auto result = process.finish();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s * test::slowBuildFactor) << label;
    EXPECT_EQ(result.status, c.status) << label << "\n" << result.output;
    EXPECT_TRUE(workingFolders().empty()) << label;
    const auto version = test::readFile(installedApp() / "Contents/Resources/version.txt");
    if (c.status == 0) {
        EXPECT_EQ(version, "1.4.0") << label;
        EXPECT_TRUE(result.output.ends_with("[Install] Installed Talvermin IDE 1.4.0. \u2014 " + installedApp().string() + "\n"))
            << label << "\n" << result.output;
        std::this_thread::sleep_for(300ms);
        EXPECT_FALSE(fs::exists(dir / "launched.log")) << label << ": launched after a cancel";
    } else {
        EXPECT_EQ(version, "old") << label;
        EXPECT_TRUE(result.output.ends_with("Installation cancelled.\n")) << label << "\n" << result.output;
    }
    for (const auto& entry : fs::directory_iterator(dir / "Applications")) {
        const auto name = entry.path().filename().string();
        if (name == "Talvermin IDE.app") continue;
        EXPECT_EQ(c.status, 0) << label << ": " << name;
        EXPECT_TRUE(name.starts_with("Talvermin IDE.app.prev.")) << label << ": " << name;
        EXPECT_EQ(test::readFile(entry.path() / "Contents/Resources/version.txt"), "old") << label;
    }
    // The next run removes what the cancelled one left.
    ASSERT_EQ(install("stable", {"--no-launch"}).status, 0);
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(dir / "Applications")) entries.push_back(entry.path().filename());
    EXPECT_EQ(entries, std::vector<std::string>{"Talvermin IDE.app"});
}

INSTANTIATE_TEST_SUITE_P(Headless, SignalsAtEachWait, ::testing::ValuesIn(signalsAtWaits), signalsName);

namespace {

struct GivingUp {
    const char* name;
    int pauseMs; // 0: the installer stops itself (SIGSTOP) where the removal begins
    std::vector<int> signals;
};

const GivingUp givingUps[] = {
    {"ASecondSignal", 0, {SIGTERM, SIGTERM}},
    {"TheGraceTime", 4000, {SIGTERM}},
};

} // namespace

class GivingUpNeverCutsTheCleanUp : public Headless, public ::testing::WithParamInterface<GivingUp> {};

// Giving up on a run never cuts its clean-up short: a second signal, or the grace time running
// out, while the working folder is being removed (slowly, as on a slow disk) waits for the
// removal to finish, and the folder is gone when the installer has ended.
TEST_P(GivingUpNeverCutsTheCleanUp, WhenItEnds) {
    const auto& c = GetParam();
    // A bundle with many files that the installer refuses after unpacking it: an ad hoc seal.
    publishShared("adhoc", "1.6", [](const fs::path& bundle) {
        for (int i = 0; i < 300; ++i) test::writeFile(bundle / "Contents/Resources/many" / std::to_string(i), "x");
        test::sealBundle(bundle, std::nullopt);
    });
    const auto reached = dir / "reached";
    auto env = environment();
    env.insert(env.end(), {"TALVERMIN_TEST_STOP_AT=cleanup", "TALVERMIN_TEST_PAUSE_MS=" + std::to_string(c.pauseMs),
                           "TALVERMIN_TEST_REACHED=" + reached.string()});
    auto process = startInstaller(arguments("adhoc"), env, suite_->pausedInstaller);
    if (c.pauseMs == 0) {
        ASSERT_TRUE(process.waitUntilStopped()) << c.name << ": " << process.finish().output;
        for (int signal : c.signals) ::kill(process.pid(), signal);
        ::kill(process.pid(), SIGCONT);
    } else {
        for (int i = 0; i < 1500 && !fs::exists(reached); ++i) std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(fs::exists(reached)) << c.name << ": " << process.finish().output;
        for (int signal : c.signals) ::kill(process.pid(), signal);
    }
    const auto result = process.finish();
    EXPECT_TRUE(result.status == 1 || result.status == 3) << c.name << ": " << result.status << "\n" << result.output;
    EXPECT_TRUE(workingFolders().empty()) << c.name << ": the working folder was left";
}

INSTANTIATE_TEST_SUITE_P(Headless, GivingUpNeverCutsTheCleanUp, ::testing::ValuesIn(givingUps), test::byRowName);

// Standard error going away (a pipe whose reader has quit, as `2>&1 | head -3` does) cancels the
// run as a hang-up does: SIGPIPE never ends the installer, and no working folder is left. A
// standard error that only cannot be written (a full disk) cancels nothing.
TEST_F(Headless, StandardErrorGoingAwayCancels) {
    publishSlowly();
    auto process = startInstaller(arguments("slow"), environment());
    ASSERT_TRUE(process.waitFor("[Download] Downloading")) << process.finish().output;
    process.closeOutput();
    const auto result = process.finish();
    EXPECT_EQ(result.status, 3);
    EXPECT_TRUE(workingFolders().empty());
    EXPECT_FALSE(fs::exists(installedApp()));

    publish("stable");
    const auto full = test::ChildProcess(suite_->installer, arguments("stable", {"--no-launch"}),
                                         {.environment = environment(), .standardError = test::Sink::toFile("/dev/full")})
                          .finish();
    EXPECT_EQ(full.status, 0);
    EXPECT_EQ(test::readFile(installedApp() / "Contents/Resources/version.txt"), "1.4.0");
}

// A cancel while the server's name is looked up ends the run at once, however long the system's
// resolver takes (here one that hangs for a minute).
TEST_F(Headless, ACancelDuringTheNameLookupEndsAtOnce) {
    auto env = environment();
    env.insert(env.end(), {std::string("LD_PRELOAD=") + FAULT_SHIM, "TALVERMIN_SHIM_STALL_HOST=updates.stalled.test"});
    auto process =
        startInstaller({"--headless", "--channel=stable", "--updates-url=https://updates.stalled.test:8443/updates"}, env);
    ASSERT_TRUE(process.waitFor("[Check] Checking")) << process.finish().output;
    std::this_thread::sleep_for(300ms); // into the lookup
    const auto start = std::chrono::steady_clock::now();
    ::kill(process.pid(), SIGINT);
    const auto result = process.finish();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s * test::slowBuildFactor);
    EXPECT_EQ(result.status, 3) << result.output;
    EXPECT_TRUE(result.output.ends_with("Installation cancelled.\n")) << result.output;
    EXPECT_TRUE(workingFolders().empty());
}

// Once the new copy is in place, what is left (the old copy's removal, the quarantine strip) is
// cut short by a cancel: a hanging xattr (a hung mount, say) does not hold the installer, which
// says the new version is installed and launches nothing.
TEST_F(Headless, ACancelWhileFinishingEndsAsInstalled) {
    publish("stable");
    test::writeFile(test::makeBundle(dir / "Applications", "Talvermin IDE.app") / "Contents/Resources/version.txt", "old");
    const auto marker = dir / "xattr-ran";
    auto process = startInstaller(arguments("stable"), environment(), installerWithHangingHelper("xattr", marker));
    ASSERT_TRUE(process.waitFor("[Install] Finishing installation...")) << process.finish().output;
    for (int i = 0; i < 500 && !fs::exists(marker); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(marker));
    const auto start = std::chrono::steady_clock::now();
    ::kill(process.pid(), SIGINT);
    const auto result = process.finish();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s * test::slowBuildFactor);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_TRUE(result.output.ends_with("[Install] Installed Talvermin IDE 1.4.0. \u2014 " + installedApp().string() + "\n"))
        << result.output;
    EXPECT_EQ(test::readFile(installedApp() / "Contents/Resources/version.txt"), "1.4.0");
    EXPECT_TRUE(workingFolders().empty());
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(fs::exists(dir / "launched.log")) << "launched after a cancel";
}

namespace {

struct WallClockStep {
    const char* name;
    long step;
    std::vector<std::string> appArguments; // {dir}: the test's folder
    bool closesByItself;
};

const WallClockStep wallClockSteps[] = {
    {"AnHourForward", 3600, {"--save-on-term", "{dir}/term", "2"}, true},
    {"AnHourBack", -3600, {"--ignore-term"}, false},
};

} // namespace

class TheWaitForARunningCopy : public Headless, public ::testing::WithParamInterface<WallClockStep> {};

// The wait for a running copy to quit is on the monotonic clock: a step of the wall clock one
// second into it neither kills a copy that is still saving its work (+1 h) nor draws the wait
// out for an hour (-1 h).
TEST_P(TheWaitForARunningCopy, IgnoresWallClockSteps) {
    const auto& c = GetParam();
    publishShared("stable");
    const auto record = dir / "term";
    const auto old = test::makeBundle(dir / "Applications", "Talvermin IDE.app");
    fs::copy_file(FAKE_APP, old / "Contents/MacOS/talvermin-ide", fs::copy_options::overwrite_existing);
    auto app = startInstalledApp(expand(c.appArguments));
    const auto offset = dir / "clock-offset";
    test::writeFile(offset, "0");
    auto env = environment();
    env.insert(env.end(), {std::string("LD_PRELOAD=") + FAULT_SHIM, "TALVERMIN_SHIM_CLOCK_OFFSET_FILE=" + offset.string(),
                           "TALVERMIN_TEST_TERMINATE_TIMEOUT=4"});
    auto process = startInstaller(arguments("stable", {"--yes", "--no-launch"}), env, suite_->pausedInstaller);
    ASSERT_TRUE(process.waitFor("[Install] Closing running Talvermin IDE...")) << c.name << ": " << process.finish().output;
    const auto closing = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1s);
    test::writeFile(offset, std::to_string(c.step));
    const auto result = process.finish();
    EXPECT_EQ(result.status, 0) << c.name << ": " << result.output;
    EXPECT_LT(std::chrono::steady_clock::now() - closing, 10s * test::slowBuildFactor) << c.name;
    const auto appEnd = app.finish();
    if (c.closesByItself) {
        EXPECT_TRUE(appEnd.exitedWithZero()) << c.name << ": killed while it was saving";
        EXPECT_TRUE(fs::exists(record.string() + ".saved")) << c.name;
    } else {
        EXPECT_EQ(appEnd.signal, SIGKILL) << c.name;
    }
    EXPECT_EQ(test::readFile(installedApp() / "Contents/Resources/version.txt"), "1.4.0") << c.name;
}

INSTANTIATE_TEST_SUITE_P(Headless, TheWaitForARunningCopy, ::testing::ValuesIn(wallClockSteps), test::byRowName);

// SIGHUP (the terminal closed) at random moments of installs that copy a large bundle across
// file systems: the application is always a whole old or a whole new copy, and the next run
// installs cleanly.
TEST_F(Headless, HangUpAtRandomMomentsNeverLosesTheApplication) {
    publish("large", "3.0", [](const fs::path& bundle) {
        std::mt19937 random(3);
        for (int i = 0; i < 300; ++i) {
            std::string payload(32768, '\0');
            for (auto& c : payload) c = static_cast<char>(random());
            test::writeFile(bundle / "Contents/Resources/many" / std::to_string(i), payload);
        }
        test::sealBundle(bundle, suite_->vendorFiles);
    });
    const fs::path scratch = fs::exists("/dev/shm") ? fs::path("/dev/shm") / ("talvermin-hup-" + std::to_string(::getpid()))
                                                    : dir / "scratch";
    fs::create_directories(scratch);
    auto env = environment();
    env.push_back("TMPDIR=" + scratch.string());
    auto oldInstalled = [&] {
        fs::remove_all(dir / "Applications");
        test::writeFile(test::makeBundle(dir / "Applications", "Talvermin IDE.app") / "Contents/Resources/version.txt", "old");
    };
    auto isWhole = [&](const std::string& version) {
        if (test::readFile(installedApp() / "Contents/Resources/version.txt") != version) return false;
        if (version == "old") return fs::exists(installedApp() / "Contents/MacOS/talvermin-ide");
        for (int i = 0; i < 300; ++i) {
            std::error_code error;
            if (fs::file_size(installedApp() / "Contents/Resources/many" / std::to_string(i), error) != 32768) return false;
        }
        return true;
    };
    // How long a whole run takes once caches are warm: the first run can take several times
    // longer (under sanitizers above all), and moments drawn from it would mostly fall after
    // the later runs have ended.
    auto took = std::chrono::steady_clock::duration::max();
    for (int run = 0; run < 2; ++run) {
        oldInstalled();
        const auto whole = startInstaller(arguments("large", {"--no-launch"}), env).finish();
        ASSERT_EQ(whole.status, 0) << whole.output;
        took = std::min(took, whole.took);
    }
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
    std::mt19937 random(5);
    int kept = 0;
    std::string statuses;
    // One random moment in each of `kills` equal slices of a whole run, so that every part of
    // it is hit, however few the kills.
    // Under sanitizers a run spends much of its time starting and ending, where a hang-up
    // either ends it before anything began or comes after the install: a few more moments in
    // its first half then make sure a run in progress was cancelled at least once.
    const int kills = 20 / test::slowBuildFactor;
    for (int i = 0; i < kills || (kept == 0 && i < kills + 8); ++i) {
        oldInstalled();
        auto process = startInstaller(arguments("large", {"--no-launch"}), env);
        const auto moment = i < kills ? (i * micros + random() % (micros + 1)) / kills : random() % (micros / 2 + 1);
        std::this_thread::sleep_for(std::chrono::microseconds(moment));
        ::kill(process.pid(), SIGHUP);
        const auto result = process.finish();
        // Hung up before it even started (no line yet), it simply ends: nothing had begun.
        const bool beforeStart = result.status == 128 + SIGHUP && result.output.empty();
        EXPECT_TRUE(result.status == 0 || result.status == 3 || beforeStart) << result.status << "\n" << result.output;
        EXPECT_TRUE(isWhole(result.status == 0 ? "3.0" : "old")) << i << "\n" << result.output;
        if (result.status == 3) ++kept;
        statuses += std::to_string(result.status) + " ";
        EXPECT_TRUE(fs::is_empty(scratch)) << i;
    }
    EXPECT_GT(kept, 0) << "exit statuses: " << statuses << "(a whole run: " << micros << " us)";
    const auto next = startInstaller(arguments("large", {"--no-launch"}), env).finish();
    EXPECT_EQ(next.status, 0) << next.output;
    EXPECT_TRUE(isWhole("3.0"));
    fs::remove_all(scratch);
}

