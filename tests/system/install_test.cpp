// Choosing the applications folder and the atomic swap, on real folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <random>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

#include "bundles.hpp"
#include "file_flags.hpp"
#include "talvermin/system/system_helper.hpp"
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

TEST_F(Install, BackupThatCannotBeRemovedIsLeftAndTheInstallSucceeds) {
    requireFlags();
    const auto old = bundleWithMarker(systemApps(), "old");
    FileFlagGuard stuck(old / "Contents/Resources/readme.txt", FileFlagGuard::immutable);
    const auto installed = MacSystemHelper::installAppAtomically(bundleWithMarker(dir / "work", "new"), context());
    EXPECT_EQ(marker(installed), "new");
    const auto backups = backupsIn(systemApps());
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(marker(systemApps() / backups[0]), "old");
    EXPECT_EQ(backups[0].size(), std::string("Talvermin IDE.app.prev.").size() + 36);
    const auto uuid = backups[0].substr(std::string("Talvermin IDE.app.prev.").size());
    EXPECT_EQ(uuid.find_first_of("abcdef"), std::string::npos) << uuid; // upper-case hex
}

TEST_F(Install, FailingQuarantineToolDoesNotFailTheInstall) {
    test::writeFile(dir / "tools/xattr", "#!/bin/sh\necho 'xattr: no' >&2\nexit 1\n");
    fs::permissions(dir / "tools/xattr", fs::perms::owner_all);
    auto withFailingXattr = context();
    withFailingXattr.tools.xattr = (dir / "tools/xattr").string();
    fs::create_directories(systemApps());
    EXPECT_EQ(marker(MacSystemHelper::installAppAtomically(bundleWithMarker(dir / "work", "new"), withFailingXattr)), "new");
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

// SIGKILL at any moment of an install across file systems: "Talvermin IDE.app" is always a whole
// old or a whole new copy, and the next install cleans up after the killed one and succeeds.
TEST_F(Install, KilledAtAnyMomentTheApplicationIsNeverLost) {
    const fs::path work = fs::exists("/dev/shm") ? fs::path("/dev/shm") / ("talvermin-kill-" + std::to_string(::getpid()))
                                                 : dir / "work";
    constexpr int files = 200;
    auto runProbe = [&](std::chrono::microseconds killAfter) {
        fs::remove_all(work);
        const auto source = bundleWithMarker(work, "new", files);
        const std::vector<std::string> args{INSTALL_PROBE, source.string(), systemApps().string(), userApps().string(),
                                            test::helpersFolder().string()};
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_t pid = 0;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
        if (killAfter.count() >= 0) {
            std::this_thread::sleep_for(killAfter);
            ::kill(pid, SIGKILL);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return std::chrono::steady_clock::now() - start;
    };
    auto oldInstalled = [&] {
        fs::remove_all(systemApps());
        bundleWithMarker(systemApps(), "old", files);
    };
    oldInstalled();
    const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(runProbe(std::chrono::microseconds(-1)));
    ASSERT_TRUE(isWhole(systemApps() / "Talvermin IDE.app", "new", files));

    std::mt19937 random(11);
    int interrupted = 0;
    for (int i = 0; i < 60; ++i) {
        oldInstalled();
        const auto killAfter = std::chrono::microseconds(random() % (whole.count() + 1));
        runProbe(killAfter);
        const auto installed = systemApps() / "Talvermin IDE.app";
        const bool old = isWhole(installed, "old", files);
        EXPECT_TRUE(old || isWhole(installed, "new", files)) << "not a whole copy after a kill at " << killAfter.count() << " us";
        if (old) ++interrupted;
        // The next install puts right what the killed one left, and installs.
        runProbe(std::chrono::microseconds(-1));
        EXPECT_TRUE(isWhole(installed, "new", files)) << i;
        EXPECT_EQ(entriesOf(systemApps()), std::vector<std::string>{"Talvermin IDE.app"}) << i;
    }
    fs::remove_all(work);
    EXPECT_GT(interrupted, 0) << "no kill landed during the install; whole run " << whole.count() << " us";
}

// What a killed install can leave behind, put right at the next start: a lone backup goes back
// to its name, staging folders go; a backup beside an installed copy is left alone.
TEST_F(Install, RecoveryAfterAnInterruptedInstall) {
    const auto backup = bundleWithMarker(dir / "tmp", "old");
    fs::create_directories(systemApps());
    fs::rename(backup, systemApps() / "Talvermin IDE.app.prev.11111111-2222-3333-4444-555555555555");
    bundleWithMarker(systemApps() / ".Talvermin IDE.app.incoming-AAAAAAAA-2222-3333-4444-555555555555", "partial");
    bundleWithMarker(userApps(), "user");
    fs::create_directories(userApps() / ".Talvermin IDE.app.incoming-BBBBBBBB-2222-3333-4444-555555555555");
    fs::rename(bundleWithMarker(dir / "tmp2", "older"),
               userApps() / "Talvermin IDE.app.prev.CCCCCCCC-2222-3333-4444-555555555555");
    MacSystemHelper::recoverInterruptedInstalls(context());
    EXPECT_EQ(entriesOf(systemApps()), std::vector<std::string>{"Talvermin IDE.app"});
    EXPECT_EQ(marker(systemApps() / "Talvermin IDE.app"), "old");
    EXPECT_EQ(entriesOf(userApps()),
              (std::vector<std::string>{"Talvermin IDE.app", "Talvermin IDE.app.prev.CCCCCCCC-2222-3333-4444-555555555555"}));
    EXPECT_EQ(marker(userApps() / "Talvermin IDE.app"), "user");
}

// A full disk while the bundle is copied across file systems says so, and changes nothing.
TEST_F(Install, FullDiskDuringTheCopySaysSo) {
    if (::geteuid() != 0 || ::system("command -v mount >/dev/null") != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
    const auto small = dir / "small";
    fs::create_directories(small);
    if (::system(("mount -t tmpfs -o size=512k tmpfs '" + small.string() + "' 2>/dev/null").c_str()) != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    struct Unmount {
        fs::path path;
        ~Unmount() { [[maybe_unused]] int ignored = ::system(("umount '" + path.string() + "'").c_str()); }
    } unmount{small};
    const auto apps = small / "Applications";
    bundleWithMarker(apps, "old");
    const auto source = bundleWithMarker(dir / "work", "new", 400); // 1.6 MB: more than fits
    auto full = context();
    full.systemApplicationsFolder = apps;
    try {
        MacSystemHelper::installAppAtomically(source, full);
        ADD_FAILURE() << "the install did not fail";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENOSPC) << error.what();
        EXPECT_NE(std::string(error.what()).find("No space left on device"), std::string::npos) << error.what();
    }
    EXPECT_EQ(entriesOf(apps), std::vector<std::string>{"Talvermin IDE.app"});
    EXPECT_EQ(marker(apps / "Talvermin IDE.app"), "old");
    EXPECT_EQ(marker(source), "new");
}
