// Choosing the applications folder and the atomic swap, on real folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "bundles.hpp"
#include "child_process.hpp"
#include "file_flags.hpp"
#include "talvermin/system/system_helper.hpp"
#include "talvermin/system/uuid.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
using namespace talvermin;
using test::FileFlagGuard;
using test::TempDir;

namespace {

std::string marker(const fs::path& bundle) { return test::readFile(bundle / "Contents/Resources/version.txt"); }

fs::path bundleWithMarker(const fs::path& folder, const std::string& version, int extraFiles = 0) {
    const auto bundle = test::makeBundle(folder, "Talvermin IDE.app");
    for (int i = 0; i < extraFiles; ++i) {
        test::writeFile(bundle / "Contents/Resources/many" / std::to_string(i), std::string(4096, 'x'));
    }
    test::writeFile(bundle / "Contents/Resources/version.txt", version);
    return bundle;
}

std::vector<std::string> backupsIn(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        const auto name = entry.path().filename().string();
        if (name.starts_with("Talvermin IDE.app.prev.")) names.push_back(name);
    }
    return names;
}

// The same bundle, whole: its marker and every one of its files.
bool isWhole(const fs::path& bundle, const std::string& version, int files) {
    if (marker(bundle) != version || !fs::is_regular_file(bundle / "Contents/MacOS/talvermin-ide")) return false;
    for (int i = 0; i < files; ++i) {
        std::error_code error;
        if (fs::file_size(bundle / "Contents/Resources/many" / std::to_string(i), error) != 4096) return false;
    }
    return true;
}

std::vector<std::string> entriesOf(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Starts the install probe: SOURCE into the test's folders, with `environment` changed; under
// the command `prefix` (a tracer, say) when there is one.
test::ChildProcess startProbe(const fs::path& source, const fs::path& systemFolder, const fs::path& userFolder,
                              const std::vector<std::string>& environment, const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> args = prefix;
    for (const auto& a : {std::string(INSTALL_PROBE), source.string(), systemFolder.string(), userFolder.string(),
                          test::helpersFolder().string()}) {
        args.push_back(a);
    }
    const std::string program = args.front();
    args.erase(args.begin());
    return test::ChildProcess(program, args, {.environment = environment});
}

// Whether `program` is installed here: it runs and tells its version.
bool installed(const std::string& program, const std::string& versionOption) {
    return test::runToEnd(program, {versionOption},
                          {.standardOutput = test::Sink::discarded(), .standardError = test::Sink::discarded()})
        .exitedWithZero();
}

// What the installer writes into its lock file for the process `pid`: host, boot, process and
// the moment it started (so that a reused process ID is not taken for the holder).
std::string lockHolder(pid_t pid) {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    auto boot = test::readFile("/proc/sys/kernel/random/boot_id");
    while (!boot.empty() && boot.back() == '\n') boot.pop_back();
    const auto stat = test::readFile("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22; ++i) fields >> field;
    return std::string(host) + " " + boot + " " + std::to_string(pid) + " " + field + "\n";
}

class Install : public ::testing::Test {
protected:
    SystemContext context() {
        return {ToolPaths::inFolder(test::helpersFolder()), dir / "Applications", dir / "home/Applications", {}};
    }
    fs::path systemApps() { return dir / "Applications"; }
    fs::path userApps() { return dir / "home/Applications"; }
    void requireFlags() {
        if (!FileFlagGuard::supported(dir.path())) GTEST_SKIP() << "needs root and a file system with inode flags";
    }

    TempDir dir;
};

} // namespace

TEST_F(Install, IntoAnEmptySystemFolder) {
    fs::create_directories(systemApps());
    const auto source = bundleWithMarker(dir / "work", "new");
    EXPECT_EQ(MacSystemHelper::chooseInstallDirectory(context()), systemApps());
    const auto installed = MacSystemHelper::installAppAtomically(source, context());
    EXPECT_EQ(installed, systemApps() / "Talvermin IDE.app");
    EXPECT_EQ(marker(installed), "new");
    EXPECT_FALSE(fs::exists(source));
    EXPECT_TRUE(backupsIn(systemApps()).empty());
}

TEST_F(Install, ReplacesTheOldCopyTwiceInARow) {
    bundleWithMarker(systemApps(), "old");
    for (const char* version : {"new", "newer"}) {
        const auto source = bundleWithMarker(dir / "work" / version, version);
        EXPECT_EQ(marker(MacSystemHelper::installAppAtomically(source, context())), version);
    }
    EXPECT_TRUE(backupsIn(systemApps()).empty());
    EXPECT_FALSE(fs::exists(userApps()));
}

TEST_F(Install, CrossesFileSystems) {
    // The working folder often lives on another volume than the applications folder.
    TempDir shm; // in TMPDIR; use /dev/shm when it is a different file system
    const fs::path other = fs::exists("/dev/shm") ? fs::path("/dev/shm") : shm.path();
    const auto work = other / ("talvermin-test-" + std::to_string(::getpid()));
    const auto source = bundleWithMarker(work, "new");
    fs::create_symlink("talvermin-ide", source / "Contents/MacOS/alias");
    bundleWithMarker(systemApps(), "old");
    const auto installed = MacSystemHelper::installAppAtomically(source, context());
    EXPECT_EQ(marker(installed), "new");
    EXPECT_EQ(fs::read_symlink(installed / "Contents/MacOS/alias"), "talvermin-ide");
    EXPECT_TRUE((fs::status(installed / "Contents/MacOS/talvermin-ide").permissions() & fs::perms::owner_exec) != fs::perms::none);
    EXPECT_FALSE(fs::exists(source));
    for (const auto& entry : fs::directory_iterator(systemApps())) {
        EXPECT_EQ(entry.path().filename(), "Talvermin IDE.app"); // no staging or backup left
    }
    fs::remove_all(work);
}

TEST_F(Install, ReadOnlySystemFolderOrForeignCopyGoesToTheUserFolder) {
    requireFlags();
    // A read-only system folder: the user folder is chosen and created.
    fs::create_directories(systemApps());
    {
        FileFlagGuard readOnly(systemApps(), FileFlagGuard::immutable);
        EXPECT_EQ(MacSystemHelper::chooseInstallDirectory(context()), userApps());
        const auto installed = MacSystemHelper::installAppAtomically(bundleWithMarker(dir / "work1", "new"), context());
        EXPECT_EQ(installed, userApps() / "Talvermin IDE.app");
    }
    // A writable folder whose installed copy we may not write: that copy is left alone.
    fs::remove_all(userApps());
    const auto foreign = bundleWithMarker(systemApps(), "foreign");
    FileFlagGuard locked(foreign, FileFlagGuard::immutable);
    const auto installed = MacSystemHelper::installAppAtomically(bundleWithMarker(dir / "work2", "new"), context());
    EXPECT_EQ(installed, userApps() / "Talvermin IDE.app");
    EXPECT_EQ(marker(foreign), "foreign");
}

TEST_F(Install, FolderThatCannotBeCreated) {
    requireFlags();
    test::writeFile(dir / "home", "a file where the home folder should be");
    fs::create_directories(systemApps());
    FileFlagGuard readOnly(systemApps(), FileFlagGuard::immutable);
    const auto source = bundleWithMarker(dir / "work", "new");
    EXPECT_THROW(MacSystemHelper::installAppAtomically(source, context()), fs::filesystem_error);
    EXPECT_EQ(marker(source), "new");
}

TEST_F(Install, OldCopyThatCannotBeMovedAsideStaysInPlace) {
    requireFlags();
    const auto old = bundleWithMarker(systemApps(), "old");
    const auto source = bundleWithMarker(dir / "work", "new");
    FileFlagGuard appendOnly(systemApps(), FileFlagGuard::appendOnly); // writable, but nothing may leave
    EXPECT_EQ(MacSystemHelper::chooseInstallDirectory(context()), systemApps());
    EXPECT_THROW(MacSystemHelper::installAppAtomically(source, context()), std::system_error);
    EXPECT_EQ(marker(old), "old");
    // The new copy was staged beside it and cannot leave such a folder either; it is hidden,
    // and a later run removes it.
    EXPECT_TRUE(backupsIn(systemApps()).empty());
}

TEST_F(Install, FailedMoveRestoresTheOldCopy) {
    bundleWithMarker(systemApps(), "old");
    EXPECT_THROW(MacSystemHelper::installAppAtomically(dir / "work/vanished.app", context()), std::system_error);
    EXPECT_EQ(marker(systemApps() / "Talvermin IDE.app"), "old");
    EXPECT_TRUE(backupsIn(systemApps()).empty());
}

// An old copy that cannot be removed whole (one immutable file) leaves the install a success,
// with what is left of the old copy under the backup name. A later run removes it once it can,
// and never puts it back, even when the application has gone by then.
TEST_F(Install, AnOldCopyRemovedInPartIsFinishedLaterAndNeverPutBack) {
    requireFlags();
    const auto old = bundleWithMarker(systemApps(), "old", 20);
    std::optional<FileFlagGuard> stuck(std::in_place, old / "Contents/Resources/readme.txt", FileFlagGuard::immutable);
    const auto installed = MacSystemHelper::installAppAtomically(bundleWithMarker(dir / "work", "new"), context());
    EXPECT_EQ(marker(installed), "new");
    const auto backups = backupsIn(systemApps());
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_TRUE(isRandomUUIDString(backups[0].substr(std::string("Talvermin IDE.app.prev.").size()))) << backups[0];
    const auto remnant = systemApps() / backups[0];
    EXPECT_TRUE(fs::exists(remnant / "Contents/Resources/readme.txt"));
    EXPECT_FALSE(fs::exists(remnant / "Contents/Info.plist"));

    // The user deletes the application. A run while the file is still stuck puts nothing in
    // its place; one after it is free removes the rest.
    fs::remove_all(installed);
    MacSystemHelper::recoverInterruptedInstalls(context());
    EXPECT_EQ(entriesOf(systemApps()), std::vector<std::string>{backups[0]});
    stuck.reset(); // its file has moved with the old copy: freed below, where it is now
    { FileFlagGuard freed(remnant / "Contents/Resources/readme.txt", FileFlagGuard::immutable); }
    MacSystemHelper::recoverInterruptedInstalls(context());
    EXPECT_TRUE(entriesOf(systemApps()).empty());
}

TEST_F(Install, FailingQuarantineToolDoesNotFailTheInstall) {
    test::writeFile(dir / "tools/xattr", "#!/bin/sh\necho 'xattr: no' >&2\nexit 1\n");
    fs::permissions(dir / "tools/xattr", fs::perms::owner_all);
    auto withFailingXattr = context();
    withFailingXattr.tools.xattr = (dir / "tools/xattr").string();
    fs::create_directories(systemApps());
    EXPECT_EQ(marker(MacSystemHelper::installAppAtomically(bundleWithMarker(dir / "work", "new"), withFailingXattr)), "new");
}

// SIGKILL at any moment of an install across file systems, with the exchange and with two
// renames where the file system has no exchange: "Talvermin IDE.app" is always a whole old or a
// whole new copy. If the user then deletes the application, a run puts back only a whole old
// copy from a swap cut between its renames, never the remnant of an old copy whose removal was
// cut short; and the next install cleans up after the killed one and succeeds.
TEST_F(Install, KilledAtAnyMomentTheApplicationIsNeverLost) {
    const fs::path work = fs::exists("/dev/shm") ? fs::path("/dev/shm") / ("talvermin-kill-" + std::to_string(::getpid()))
                                                 : dir / "work";
    constexpr int files = 200;
    auto runProbe = [&](std::chrono::microseconds killAfter, const std::vector<std::string>& environment) {
        fs::remove_all(work);
        const auto source = bundleWithMarker(work, "new", files);
        const auto start = std::chrono::steady_clock::now();
        auto probe = startProbe(source, systemApps(), userApps(), environment);
        if (killAfter.count() >= 0) {
            std::this_thread::sleep_for(killAfter);
            ::kill(probe.pid(), SIGKILL);
        }
        probe.finish();
        return std::chrono::steady_clock::now() - start;
    };
    auto oldInstalled = [&] {
        fs::remove_all(systemApps());
        bundleWithMarker(systemApps(), "old", files);
    };
    const auto installed = systemApps() / "Talvermin IDE.app";
    struct Way {
        const char* label;
        std::vector<std::string> environment;
    };
    const std::vector<Way> ways = {
        {"exchange", {}},
        {"two renames", {std::string("LD_PRELOAD=") + FAULT_SHIM, "TALVERMIN_SHIM_NO_EXCHANGE=1"}},
    };
    for (const auto& way : ways) {
        oldInstalled();
        // The shortest of a few whole runs: one slowed by a busy machine would put most kills after the end.
        auto whole = std::chrono::microseconds::max();
        for (int run = 0; run < 3; ++run) {
            if (run > 0) oldInstalled();
            whole = std::min(whole, std::chrono::duration_cast<std::chrono::microseconds>(
                                        runProbe(std::chrono::microseconds(-1), way.environment)));
        }
        ASSERT_TRUE(isWhole(installed, "new", files)) << way.label;
        ASSERT_EQ(entriesOf(systemApps()), std::vector<std::string>{"Talvermin IDE.app"}) << way.label;

        std::mt19937 random(11);
        int interrupted = 0;
        for (int i = 0; i < 30; ++i) {
            const auto label = std::string(way.label) + " " + std::to_string(i);
            oldInstalled();
            const auto killAfter = std::chrono::microseconds(random() % (whole.count() + 1));
            runProbe(killAfter, way.environment);
            const bool old = isWhole(installed, "old", files);
            EXPECT_TRUE(old || isWhole(installed, "new", files)) << label << ": not a whole copy after a kill at "
                                                                 << killAfter.count() << " us";
            if (old) ++interrupted;
            // Every other time the user deletes the application before the next run.
            if (i % 2 == 1) {
                fs::remove_all(installed);
                MacSystemHelper::recoverInterruptedInstalls(context());
                const auto left = entriesOf(systemApps());
                EXPECT_TRUE(left.empty() || (left == std::vector<std::string>{"Talvermin IDE.app"} &&
                                             isWhole(installed, "old", files)))
                    << label << ": a remnant was put in place, or left, after a kill at " << killAfter.count() << " us";
            }
            // The next install puts right what the killed one left, and installs.
            runProbe(std::chrono::microseconds(-1), way.environment);
            EXPECT_TRUE(isWhole(installed, "new", files)) << label;
            EXPECT_EQ(entriesOf(systemApps()), std::vector<std::string>{"Talvermin IDE.app"}) << label;
        }
        EXPECT_GT(interrupted, 0) << way.label << ": no kill landed during the install; whole run " << whole.count() << " us";
    }
    fs::remove_all(work);
}

// Recovery touches only the names an install gives its own items (exact form, a UUID as the
// installer makes them, real folders). A swap cut between its two renames (its backup and its
// staging folder of one UUID) gets its old copy back; every other item of ours goes, and an old
// copy whose swap was done is never put back, whole or not.
TEST_F(Install, RecoveryPutsBackOnlyAHalfDoneSwapAndTouchesNothingElse) {
    const auto u1 = randomUUIDString(), u2 = randomUUIDString();
    const std::string backup = "Talvermin IDE.app.prev.", staging = ".Talvermin IDE.app.incoming-";
    std::string lowerU1 = u1;
    std::transform(lowerU1.begin(), lowerU1.end(), lowerU1.begin(), [](unsigned char c) { return std::tolower(c); });
    // An item: a whole bundle ("bundle:VERSION"), what a cut removal leaves ("remnant"), a plain
    // file or folder, or a link to a bundle outside.
    auto make = [&](const fs::path& folder, const std::string& name, const std::string& kind) {
        const auto path = folder / name;
        if (kind.starts_with("bundle:")) {
            fs::rename(bundleWithMarker(dir / "made" / name, kind.substr(7)), path);
        } else if (kind == "remnant") {
            test::writeFile(path / "Contents/Resources/many/7", "x");
        } else if (kind == "file") {
            test::writeFile(path, "notes");
        } else if (kind == "folder") {
            fs::create_directories(path / "mine");
        } else if (kind == "link") {
            fs::create_directory_symlink(bundleWithMarker(dir / "outside", "outside"), path);
        }
    };
    struct Case {
        const char* label;
        std::vector<std::pair<std::string, std::string>> items;
        std::vector<std::string> left;
        std::string installedMarker; // empty: nothing at the installed name
    };
    const std::vector<Case> cases = {
        {"a swap cut between its renames", {{backup + u1, "bundle:old"}, {staging + u1, "bundle:new"}},
         {"Talvermin IDE.app"}, "old"},
        {"an old copy whose removal was cut short", {{backup + u1, "remnant"}}, {}, ""},
        {"a whole old copy of a finished swap", {{backup + u1, "bundle:old"}}, {}, ""},
        {"an old copy beside the application", {{"Talvermin IDE.app", "bundle:new"}, {backup + u1, "remnant"}},
         {"Talvermin IDE.app"}, "new"},
        {"a staging folder cut short", {{staging + u1, "remnant"}}, {}, ""},
        {"a backup and a staging folder of two installs", {{backup + u1, "bundle:old"}, {staging + u2, "bundle:new"}},
         {}, ""},
        {"the user's items",
         {{backup + "notes", "file"}, {staging + "mine", "folder"}, {backup + "1.0-keep", "bundle:keep"},
          {backup + lowerU1, "bundle:lower"}, {backup + u1, "file"}, {staging + u2, "link"}},
         {staging + "mine", staging + u2, backup + "1.0-keep", backup + u1, backup + lowerU1, backup + "notes"}, ""},
    };
    for (const auto& c : cases) {
        fs::remove_all(systemApps());
        fs::remove_all(dir / "made");
        fs::create_directories(systemApps());
        for (const auto& [name, kind] : c.items) make(systemApps(), name, kind);
        MacSystemHelper::recoverInterruptedInstalls(context());
        auto expected = c.left;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(entriesOf(systemApps()), expected) << c.label;
        if (!c.installedMarker.empty()) {
            EXPECT_EQ(marker(systemApps() / "Talvermin IDE.app"), c.installedMarker) << c.label;
        }
    }
    // The user's items are untouched, and so is what a link among them leads to.
    EXPECT_EQ(marker(systemApps() / (backup + "1.0-keep")), "keep");
    EXPECT_EQ(marker(systemApps() / (backup + lowerU1)), "lower");
    EXPECT_EQ(marker(dir / "outside/Talvermin IDE.app"), "outside");

    // A half-done swap whose old copy cannot go back yet (the folder lets nothing leave) keeps
    // both halves whole for a later run, which puts the old copy back.
    if (!FileFlagGuard::supported(dir.path())) return;
    fs::remove_all(systemApps());
    fs::create_directories(systemApps());
    make(systemApps(), backup + u1, "bundle:old");
    make(systemApps(), staging + u1, "bundle:new");
    {
        FileFlagGuard appendOnly(systemApps(), FileFlagGuard::appendOnly);
        MacSystemHelper::recoverInterruptedInstalls(context());
    }
    EXPECT_EQ(entriesOf(systemApps()), (std::vector<std::string>{staging + u1, backup + u1}));
    EXPECT_EQ(marker(systemApps() / (backup + u1)), "old");
    MacSystemHelper::recoverInterruptedInstalls(context());
    EXPECT_EQ(entriesOf(systemApps()), std::vector<std::string>{"Talvermin IDE.app"});
    EXPECT_EQ(marker(systemApps() / "Talvermin IDE.app"), "old");
}

// On a file system without locks (NFS without its lock service says ENOLCK), installs into a
// folder still take turns, through a lock file created exclusively that names its holder:
// concurrent installs all succeed and leave only the application; a lock file whose holder has
// gone is taken over; one whose holder lives is waited for.
TEST_F(Install, WithoutFileLocksInstallsTakeTurnsThroughALockFile) {
    const std::vector<std::string> noLocks{std::string("LD_PRELOAD=") + FAULT_SHIM, "TALVERMIN_SHIM_NO_FLOCK=1"};
    const auto lockFile = systemApps() / ".Talvermin IDE.app.lock";
    bundleWithMarker(systemApps(), "old");
    std::vector<test::ChildProcess> installs;
    for (int i = 0; i < 4; ++i) {
        installs.push_back(startProbe(bundleWithMarker(dir / ("work" + std::to_string(i)), "new" + std::to_string(i), 50),
                                      systemApps(), userApps(), noLocks));
    }
    for (auto& install : installs) EXPECT_EQ(install.finish().status, 0);
    EXPECT_TRUE(marker(systemApps() / "Talvermin IDE.app").starts_with("new"));
    EXPECT_EQ(entriesOf(systemApps()), std::vector<std::string>{"Talvermin IDE.app"});

    // A lock file left by a process that has gone, and one torn while it was written.
    std::optional<test::ChildProcess> gone(std::in_place, FAKE_APP, std::vector<std::string>{});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto goneHolder = lockHolder(gone->pid());
    gone.reset(); // killed and reaped
    // And an empty one, left by a holder killed before it wrote its name (taken over once it has
    // stayed empty for a few seconds). The drafts and stale locks that killed takers left go too.
    const auto draft = lockFile.string() + "." + randomUUIDString(), aside = lockFile.string() + ".stale-" + randomUUIDString();
    test::writeFile(draft, goneHolder);
    test::writeFile(aside, goneHolder);
    for (const auto& holder : {goneHolder, std::string("torn"), std::string()}) {
        test::writeFile(lockFile, holder);
        EXPECT_EQ(startProbe(bundleWithMarker(dir / "work-stale", "stale"), systemApps(), userApps(), noLocks).finish().status, 0)
            << holder;
        EXPECT_EQ(marker(systemApps() / "Talvermin IDE.app"), "stale");
        EXPECT_FALSE(fs::exists(lockFile)) << holder;
    }
    EXPECT_FALSE(fs::exists(draft));
    EXPECT_FALSE(fs::exists(aside));

    // A holder that lives (this test) is waited for.
    test::writeFile(lockFile, lockHolder(::getpid()));
    const auto start = std::chrono::steady_clock::now();
    auto waiting = startProbe(bundleWithMarker(dir / "work-wait", "waited"), systemApps(), userApps(), noLocks);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(marker(systemApps() / "Talvermin IDE.app"), "stale");
    fs::remove(lockFile);
    EXPECT_EQ(waiting.finish().status, 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
    EXPECT_EQ(marker(systemApps() / "Talvermin IDE.app"), "waited");
    EXPECT_EQ(entriesOf(systemApps()), std::vector<std::string>{"Talvermin IDE.app"});
}

// The new copy's files reach the disk before it takes the installed name, and the folder's new
// names after it: syncfs of the staged copy, then the exchange, then an fsync of the folder, and
// another once the old copy has gone (seen with strace on a real install).
TEST_F(Install, TheSwapIsSyncedBeforeAndAfterTheExchange) {
    if (!installed("strace", "-V")) GTEST_SKIP() << "needs strace";
    bundleWithMarker(systemApps(), "old");
    const auto trace = dir / "trace.txt";
    // The leak checker of sanitizer builds cannot run under ptrace.
    auto probe = startProbe(bundleWithMarker(dir / "work", "new"), systemApps(), userApps(), {"ASAN_OPTIONS=detect_leaks=0"},
                            {"strace", "-f", "-qq", "-e", "trace=syncfs,fsync,renameat2,rmdir,unlinkat", "-o", trace.string()});
    ASSERT_EQ(probe.finish().status, 0);
    EXPECT_EQ(marker(systemApps() / "Talvermin IDE.app"), "new");
    std::vector<std::string> lines;
    std::istringstream text(test::readFile(trace));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    auto find = [&](std::size_t from, const std::function<bool(const std::string&)>& match) {
        for (std::size_t i = from; i < lines.size(); ++i) {
            if (match(lines[i])) return i;
        }
        return lines.size();
    };
    const auto exchange = find(0, [](const std::string& l) { return l.find("RENAME_EXCHANGE") != std::string::npos; });
    ASSERT_LT(exchange, lines.size()) << test::readFile(trace);
    const auto synced = find(0, [](const std::string& l) { return l.find("syncfs(") != std::string::npos; });
    EXPECT_LT(synced, exchange) << test::readFile(trace);
    const auto folderSynced = find(exchange, [](const std::string& l) { return l.find("fsync(") != std::string::npos; });
    EXPECT_LT(folderSynced, lines.size()) << test::readFile(trace);
    // The old copy, under the staging name since the exchange, goes last of all: then the folder.
    std::size_t oldCopyGone = lines.size();
    for (std::size_t i = exchange; i < lines.size(); ++i) {
        if (lines[i].find(".incoming-") != std::string::npos &&
            (lines[i].find("rmdir(") != std::string::npos || lines[i].find("AT_REMOVEDIR") != std::string::npos) &&
            lines[i].find("/Contents") == std::string::npos) {
            oldCopyGone = i;
        }
    }
    ASSERT_LT(oldCopyGone, lines.size()) << test::readFile(trace);
    EXPECT_LT(find(oldCopyGone, [](const std::string& l) { return l.find("fsync(") != std::string::npos; }), lines.size())
        << test::readFile(trace);
}

// A full disk while the bundle is copied across file systems says so, and changes nothing.
// A copy to another file system that does not fit says so, naming the applications folder (not
// the working folder's file being copied): weighed before the copy, or, out of inodes, when the
// copy fails. The old copy stays.
TEST_F(Install, FullDiskDuringTheCopySaysSo) {
    if (::geteuid() != 0 || !installed("mount", "--version")) GTEST_SKIP() << "needs root to mount a small tmpfs";
    struct Case {
        std::string options;
        std::string expected;
    };
    const Case cases[] = {
        {"size=512k", "Not enough free space in {apps}: 1.6 MB needed, 0.5 MB available."},
        {"size=8m,nr_inodes=24", "Could not copy the application into \"{apps}\": No space left on device"},
    };
    int round = 0;
    for (const auto& c : cases) {
        const auto small = dir / ("small" + std::to_string(++round));
        fs::create_directories(small);
        if (test::runToEnd("mount", {"-t", "tmpfs", "-o", c.options, "tmpfs", small.string()},
                           {.standardError = test::Sink::discarded()})
                .status != 0) {
            GTEST_SKIP() << "cannot mount a tmpfs here";
        }
        struct Unmount {
            fs::path path;
            ~Unmount() { test::runToEnd("umount", {path.string()}); }
        } unmount{small};
        const auto apps = small / "Applications";
        bundleWithMarker(apps, "old");
        const auto source = bundleWithMarker(dir / ("work" + std::to_string(round)), "new", 400); // 1.6 MB, 400 files
        auto full = context();
        full.systemApplicationsFolder = apps;
        std::string expected = c.expected;
        expected.replace(expected.find("{apps}"), 6, apps.string());
        try {
            MacSystemHelper::installAppAtomically(source, full);
            ADD_FAILURE() << "the install did not fail: " << c.options;
        } catch (const std::exception& error) {
            EXPECT_EQ(error.what(), expected) << c.options;
        }
        EXPECT_EQ(entriesOf(apps), std::vector<std::string>{"Talvermin IDE.app"}) << c.options;
        EXPECT_EQ(marker(apps / "Talvermin IDE.app"), "old");
        EXPECT_EQ(marker(source), "new");
    }
}
