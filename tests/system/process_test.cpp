// runProcess and the messages of InstallerStepError, with real child processes.
#include <gtest/gtest.h>

#include <csignal>
#include <pthread.h>
#include <thread>

#include "bundles.hpp"
#include "expect_error.hpp"
#include "talvermin/system/launcher.hpp"
#include "talvermin/system/installer_step_error.hpp"
#include "talvermin/system/system_helper.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
using namespace talvermin;
using test::TempDir;
using test::throwsError;

namespace {

// A small tool at folder/name that runs `script` with /bin/sh.
std::string tool(const TempDir& dir, const std::string& name, const std::string& script) {
    // The file name matters as much as the script: the failure cases below expect it back as the
    // tool name in the error, so "ditto" here gives "ditto failed: ...".
    const auto path = dir / name;
    test::writeFile(path, "#!/bin/sh\n" + script + "\n");
    // This replaces the whole mode with 0700. Without the execute bit the kernel would refuse to
    // start the script.
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
}

} // namespace

TEST(InstallerStepError, Messages) {
    const std::pair<InstallerStepError, std::string> cases[] = {
        {InstallerStepError::httpError(404, "https://h/a.zip"), "Download server returned HTTP 404 for https://h/a.zip."},
        {InstallerStepError::httpError(-1, "u"), "Download server returned HTTP -1 for u."},
        {InstallerStepError::processFailed("ditto", "bad archive\n"), "ditto failed: bad archive"},
        {InstallerStepError::processFailed("codesign", "\u00A0 a\nb \u2028\t"), "codesign failed: a\nb"},
        {InstallerStepError::processFailed("spctl", " \n\u3000"), "spctl failed."},
        {InstallerStepError::processFailed("spctl", ""), "spctl failed."},
        {InstallerStepError::teamIdentifierMismatch("ABC", "unsigned"),
         "Downloaded app signature Team ID (unsigned) does not match this installer (ABC)."},
        {InstallerStepError::appBundleNotFound(), "Talvermin IDE.app was not found inside the downloaded archive."},
        {InstallerStepError::userCancelled(), "Installation cancelled."},
    };
    for (const auto& [error, message] : cases) EXPECT_EQ(error.what(), message);
    // Trimming is for the message alone; the error object keeps the tool's text as it came, line
    // break included.
    EXPECT_EQ(InstallerStepError::processFailed("ditto", "x\n").standardError(), "x\n");
}

TEST(RunProcess, ReturnsBothStreamsOnSuccess) {
    TempDir dir;
    // The shell's printf repeats its format for each argument, so every argument comes back
    // followed by a bar. Splitting "a b", expanding * or $HOME, or dropping the empty last
    // argument would change the text; the empty one shows as the second bar at the end.
    const auto output = MacSystemHelper::runProcess(tool(dir, "t", "printf out; printf err >&2; printf '%s|' \"$@\""),
                                                    {"a b", "*", "$HOME", ""});
    EXPECT_EQ(output.stdoutText, "outa b|*|$HOME||");
    EXPECT_EQ(output.stderrText, "err");
}

TEST(RunProcess, FailuresCarryTheDiagnostics) {
    TempDir dir;
    struct Case {
        std::string name, script;
        // The text kept in the error is stderr if the tool wrote any there, otherwise stdout:
        // "ignored" is absent from the ditto case, while codesign's "only stdout" is used. Blank
        // stderr still counts as written. Death by a signal is a failure like a nonzero exit.
        InstallerStepError expected;
    };
    // In the last two cases the expected escapes are plain text: the byte 0xFF becomes the four
    // characters \xFF. A line feed passes through unchanged, but a carriage return turns into
    // \x0D.
    const Case cases[] = {
        {"ditto", "echo 'cannot unpack' >&2; echo ignored; exit 1", InstallerStepError::processFailed("ditto", "cannot unpack\n")},
        {"codesign", "printf 'only stdout'; exit 3", InstallerStepError::processFailed("codesign", "only stdout")},
        {"spctl", "printf ' \\n\\t' >&2; exit 3", InstallerStepError::processFailed("spctl", " \n\t")},
        {"xattr", "exit 1", InstallerStepError::processFailed("xattr", "")},
        {"killed", "kill -9 $$", InstallerStepError::processFailed("killed", "")},
        // Bytes that are not text are shown escaped, not dropped, and control characters too.
        {"binary", "printf '\\377\\376' >&2; exit 1", InstallerStepError::processFailed("binary", "\\xFF\\xFE")},
        {"terminal", "printf 'a\\033]0;t\\007\\nb\\r' >&2; exit 1", InstallerStepError::processFailed("terminal", "a\\x1B]0;t\\x07\nb\\x0D")},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(throwsError([&] { MacSystemHelper::runProcess(tool(dir, c.name, c.script), {}); }, c.expected))
            << c.name;
    }
    // The same failure seen as a user reads it: the line break that echo adds is gone from the
    // message.
    try {
        MacSystemHelper::runProcess(tool(dir, "ditto", "echo 'cannot unpack' >&2; exit 1"), {});
    } catch (const InstallerStepError& error) {
        EXPECT_STREQ(error.what(), "ditto failed: cannot unpack");
    }
}

TEST(RunProcess, MissingOrUnrunnableProgramIsALaunchError) {
    TempDir dir;
    test::writeFile(dir / "not-executable", "#!/bin/sh\n");
    // Read permission alone, with no execute bit for anyone, makes the start fail even when the
    // tests run as root.
    fs::permissions(dir / "not-executable", fs::perms::owner_read);
    for (const auto& path : {dir / "missing", dir / "not-executable"}) {
        try {
            MacSystemHelper::runProcess(path.string(), {});
            ADD_FAILURE() << "no error";
        } catch (const InstallerStepError& error) {
            // A program that never started has no output to report, so it must not look like a
            // tool that ran and failed. The error expected is a std::system_error that names the
            // path.
            ADD_FAILURE() << "wrapped: " << error.what();
        } catch (const std::system_error& error) {
            EXPECT_NE(std::string(error.what()).find(path.string()), std::string::npos) << error.what();
        }
    }
}

TEST(RunProcess, DrainsBothPipesWhateverTheOrder) {
    // Both amounts are far above what a pipe normally holds. A reader that waited for the end of
    // stdout first would hang: the script would be stuck writing stderr and never reach its second
    // command.
    TempDir dir;
    // 600 KB to stderr while stdout stays open, then stdout.
    const auto output = MacSystemHelper::runProcess(
        tool(dir, "noisy", "head -c 600000 /dev/zero | tr '\\0' e >&2; head -c 300000 /dev/zero | tr '\\0' o"), {});
    EXPECT_EQ(output.stderrText, std::string(600000, 'e'));
    EXPECT_EQ(output.stdoutText, std::string(300000, 'o'));
}

TEST(RunProcess, StopKillsTheTool) {
    TempDir dir;
    std::stop_source stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    // With exec the shell becomes the sleep, so the process that gets killed is the one that holds
    // the pipes. A sleep left behind as a child of the shell could keep them open for its full 30
    // seconds.
    EXPECT_TRUE(throwsError([&] { MacSystemHelper::runProcess(tool(dir, "slow", "exec sleep 30"), {}, stop.get_token()); },
                            InstallerStepError::userCancelled()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // A std::thread destroyed while still joinable ends the whole program, so the join has to be
    // reached even when a check above fails; those are EXPECTs for that reason.
    stopper.join();
}

// The installer blocks the signals that cancel it and ignores others; nothing it starts may
// inherit that: a helper program, or the launched application (whose polite close would then
// never arrive).
TEST(Children, StartWithNoSignalBlockedOrIgnored) {
    TempDir dir;
    // The two lines have the form of /proc/<pid>/status on Linux: one hexadecimal bit per signal,
    // so all zeros means none blocked and none ignored.
    const std::string clean = "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n";
    const auto bundle = test::makeBundle(dir.path(), "Probe.app");
    fs::copy_file(SIGNAL_PROBE, bundle / "Contents/MacOS/talvermin-ide", fs::copy_options::overwrite_existing);
    const auto report = dir / "launched-report";
    ::setenv("TALVERMIN_SIGNAL_PROBE_OUT", report.c_str(), 1);
    std::string helperReport;
    // The signal mask belongs to a thread and is inherited by what that thread starts. A thread of
    // its own lets the block vanish with it, leaving the test runner's mask alone.
    std::thread([&] {
        sigset_t blocked;
        sigemptyset(&blocked);
        for (int number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&blocked, number);
        pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
        // Ignored signals, unlike handlers, stay ignored across exec. They are also set for the
        // whole process, not per thread, so the old settings are kept and put back below.
        const auto oldPipe = std::signal(SIGPIPE, SIG_IGN);
        const auto oldUsr1 = std::signal(SIGUSR1, SIG_IGN);
        ::unsetenv("TALVERMIN_SIGNAL_PROBE_OUT");
        // With the variable unset the probe's report is read from stdout; it is set again before
        // the launch, whose output nobody collects here.
        helperReport = MacSystemHelper::runProcess(SIGNAL_PROBE, {}).stdoutText;
        ::setenv("TALVERMIN_SIGNAL_PROBE_OUT", report.c_str(), 1);
        launchApplication(bundle);
        std::signal(SIGPIPE, oldPipe);
        std::signal(SIGUSR1, oldUsr1);
    }).join();
    ::unsetenv("TALVERMIN_SIGNAL_PROBE_OUT");
    EXPECT_EQ(helperReport, clean);
    // The launched application runs on its own, so its report is polled for: 500 rounds of 10 ms,
    // about 5 seconds at most.
    for (int i = 0; i < 500 && !fs::exists(report); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(test::readFile(report), clean);
}
