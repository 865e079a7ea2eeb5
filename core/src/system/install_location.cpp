// Choosing the applications folder and swapping the new bundle into it.
#include <map>
#include <set>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "talvermin/platform/files.hpp"
#include "talvermin/system/file_descriptor.hpp"
#include "talvermin/system/file_error.hpp"
#include "talvermin/system/file_tree.hpp"
#include "talvermin/system/installer_step_error.hpp"
#include "talvermin/system/system_helper.hpp"
#include "talvermin/system/uuid.hpp"

namespace fs = std::filesystem;

namespace talvermin::MacSystemHelper {
namespace {

bool isWritable(const fs::path& path) { return ::access(path.c_str(), W_OK) == 0; }

bool itemExists(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// Copies a bundle across file systems: folders, regular files with their permission bits, and
// symbolic links. Errors keep the system's reason (a full disk says so).
void copyTree(const fs::path& from, const fs::path& to) {
    struct stat info {};
    if (::lstat(from.c_str(), &info) != 0) throwFileError("copy", from);
    const mode_t permissions = info.st_mode & 07777;
    if (S_ISLNK(info.st_mode)) {
        std::error_code error;
        const auto target = fs::read_symlink(from, error);
        if (error) throw std::system_error(error, "Could not copy \"" + from.string() + "\"");
        if (::symlink(target.c_str(), to.c_str()) != 0) throwFileError("copy", to);
    } else if (S_ISDIR(info.st_mode)) {
        if (::mkdir(to.c_str(), 0700) != 0) throwFileError("copy", to);
        for (const auto& entry : fs::directory_iterator(from)) copyTree(entry.path(), to / entry.path().filename());
        if (::chmod(to.c_str(), permissions) != 0) throwFileError("copy", to);
    } else if (S_ISREG(info.st_mode)) {
        FileDescriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!in) throwFileError("copy", from);
        FileDescriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!out) throwFileError("copy", to);
        platform::copyContents(in.get(), out.get(), from);
        if (::fchmod(out.get(), permissions) != 0) throwFileError("copy", to);
        if (::close(out.release()) != 0) throwFileError("copy", to);
    } else {
        errno = EINVAL; // a verified bundle holds no special files
        throwFileError("copy", from);
    }
}

// About what a copy of the tree takes on a file system of 4 KiB blocks: each file's size in
// whole blocks, and a block for each folder and link.
std::uintmax_t copiedSize(const fs::path& root) {
    constexpr std::uintmax_t block = 4096;
    std::uintmax_t total = block;
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) != 0) continue;
        total += S_ISREG(info.st_mode) ? (static_cast<std::uintmax_t>(info.st_size) + block - 1) / block * block : block;
    }
    return total;
}

// Puts the whole new bundle under `staging` in the install folder: a rename on the same file
// system, a copy otherwise. After a failure nothing is left under `staging`.
struct Staged {
    fs::path source, staging;
    bool renamed = false;

    // After a failure: the new bundle goes back where it came from (or, copied, away).
    void undo() const {
        if (renamed && ::rename(staging.c_str(), source.c_str()) == 0) return;
        removeQuietly(staging);
    }
};

Staged stage(const fs::path& source, const fs::path& staging) {
    if (::rename(source.c_str(), staging.c_str()) == 0) return {source, staging, true};
    if (errno != EXDEV) throwFileError("move", source);
    // Another file system: the copy needs room there, which is weighed first, and a full disk
    // is told as the install folder's, not as the working folder's file that was being copied.
    const auto folder = staging.parent_path();
    const auto needed = copiedSize(source);
    requireFreeSpace(folder, needed);
    try {
        copyTree(source, staging);
    } catch (const std::system_error& error) {
        removeQuietly(staging);
        if (const int code = error.code().value(); code != ENOSPC && code != EDQUOT) throw; // errno on POSIX
        std::error_code ignored;
        if (const auto available = fs::space(folder, ignored).available; available < needed) {
            throw NotEnoughSpaceError(folder, needed, available);
        }
        // Room enough, yet full: out of inodes, or a quota.
        throw std::system_error(error.code(), "Could not copy the application into \"" + folder.string() + "\"");
    } catch (...) {
        removeQuietly(staging);
        throw;
    }
    return {source, staging, false};
}

void throwCancelled() { throw InstallerStepError::userCancelled(); }

// The names an install gives its own items in the applications folder, and only those: a
// hidden staging folder and a backup, each ending in the same fresh UUID. While both of one
// UUID exist, that install's swap was cut between its two renames (the old copy moved aside, the
// new one not yet in place). A backup without its staging partner is an old copy whose
// replacement is done, left by a removal that was cut short or failed.
const std::string stagingPrefix = "." + std::string(targetAppName) + ".incoming-";
const std::string backupPrefix = std::string(targetAppName) + ".prev.";
const std::string lockFileName = "." + std::string(targetAppName) + ".lock";

struct OwnedItems {
    std::map<std::string, fs::path> staging, backups; // by UUID
};

// Only exact names with a UUID as this installer makes them, and only real folders.
OwnedItems ownedItemsIn(const fs::path& folder) {
    OwnedItems owned;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        const auto name = entry.path().filename().string();
        std::map<std::string, fs::path>* kind = nullptr;
        std::string uuid;
        if (name.starts_with(stagingPrefix)) {
            kind = &owned.staging;
            uuid = name.substr(stagingPrefix.size());
        } else if (name.starts_with(backupPrefix)) {
            kind = &owned.backups;
            uuid = name.substr(backupPrefix.size());
        }
        std::error_code statusError;
        if (kind == nullptr || !isRandomUUIDString(uuid) ||
            entry.symlink_status(statusError).type() != fs::file_type::directory) {
            continue;
        }
        kind->emplace(uuid, entry.path());
    }
    return owned;
}

void syncFolderQuietly(const fs::path& folder) {
    try {
        platform::syncFolder(folder);
    } catch (const std::system_error&) {
        // The names have changed all the same; the system writes them out in its own time.
    }
}

// With the folder's lock held, so no install is under way here: a swap cut between its two
// renames is rolled back (its backup goes back to the installed name), and every other item of
// ours goes: staging folders and the remnants of old copies. A stop request ends it.
void recoverLockedFolder(const fs::path& folder, std::stop_token stop) {
    const auto owned = ownedItemsIn(folder);
    const auto installed = folder / targetAppName;
    bool renamed = false;
    std::set<std::string> keep; // half-done swaps whose old copy could not go back: a later run tries
    for (const auto& [uuid, backup] : owned.backups) {
        if (!owned.staging.contains(uuid) || itemExists(installed)) continue;
        if (::rename(backup.c_str(), installed.c_str()) == 0) renamed = true;
        else keep.insert(uuid);
    }
    // Back in place on disk before its partner, the proof that it was half swapped, goes.
    if (renamed) syncFolderQuietly(folder);
    bool removed = false;
    for (const auto* items : {&owned.backups, &owned.staging}) {
        for (const auto& [uuid, item] : *items) {
            if (keep.contains(uuid) || !itemExists(item)) continue; // kept, or put back in place above
            std::error_code ignored;
            if (!removeTree(item, stop, ignored)) return;
            removed = true;
        }
    }
    if (removed) syncFolderQuietly(folder);
}

void recoverFolder(const fs::path& folder, std::stop_token stop) {
    std::error_code error;
    if (!fs::is_directory(folder, error)) return;
    try {
        const platform::FolderLock lock(folder, lockFileName, stop, throwCancelled);
        recoverLockedFolder(folder, stop);
    } catch (const std::exception&) {
        // Nothing to put right that this install needs; another run will.
    }
}

} // namespace

fs::path chooseInstallDirectory(const SystemContext& context) {
    const auto& system = context.systemApplicationsFolder;
    const auto existing = system / targetAppName;
    const bool systemWritable = isWritable(system);
    if (itemExists(existing)) return systemWritable && isWritable(existing) ? system : context.userApplicationsFolder;
    return systemWritable ? system : context.userApplicationsFolder;
}

void recoverInterruptedInstalls(const SystemContext& context, std::stop_token stop) {
    recoverFolder(context.systemApplicationsFolder, stop);
    if (context.userApplicationsFolder != context.systemApplicationsFolder) recoverFolder(context.userApplicationsFolder, stop);
}

SwappedInstall swapAppIntoPlace(const fs::path& sourceAppURL, const SystemContext& context, std::stop_token stop) {
    // What an interrupted install left decides where the application is, so it goes first.
    recoverInterruptedInstalls(context, stop);
    const auto folder = chooseInstallDirectory(context);
    createFolders(folder, fs::perms(0755));
    requireFileSystemForApplications(folder, "The applications folder");
    platform::FolderLock lock(folder, lockFileName, stop, throwCancelled); // one install at a time here
    recoverLockedFolder(folder, stop); // what another installer left while this one waited
    const auto uuid = randomUUIDString();
    const auto destination = folder / targetAppName;
    const auto staging = folder / (stagingPrefix + uuid);
    const auto backup = folder / (backupPrefix + uuid);

    const auto staged = stage(sourceAppURL, staging);
    auto fail = [&staged](const char* operation, const fs::path& what) {
        const int failure = errno;
        staged.undo();
        errno = failure;
        throwFileError(operation, what);
    };
    // The new copy's files and folders reach the disk before it takes the installed name: after
    // a power cut that name never holds a copy whose files are empty.
    try {
        platform::syncFileSystem(staging);
    } catch (const std::system_error& error) {
        errno = error.code().value();
        fail("sync", staging);
    }
    fs::path oldCopy;
    if (!itemExists(destination)) {
        if (::rename(staging.c_str(), destination.c_str()) != 0) fail("move", sourceAppURL);
    } else {
        bool exchanged = false;
        try {
            exchanged = platform::exchangeNames(staging, destination);
        } catch (const std::system_error& error) {
            errno = error.code().value();
            fail("move", destination);
        }
        if (exchanged) {
            oldCopy = staging;
        } else {
            // Two renames: only between them is the name empty, with the old copy at its backup
            // and the new one at its staging name, both of one UUID.
            if (::rename(destination.c_str(), backup.c_str()) != 0) fail("move", destination);
            if (::rename(staging.c_str(), destination.c_str()) != 0) {
                const int failure = errno;
                if (::rename(backup.c_str(), destination.c_str()) == 0) {
                    errno = failure;
                    fail("move", sourceAppURL);
                }
                // The old copy could not go back: the pair stays as it is, and the next run
                // puts the old copy back.
                errno = failure;
                throwFileError("move", sourceAppURL);
            }
            oldCopy = backup;
        }
    }
    syncFolderQuietly(folder);
    return {destination, oldCopy, staging, backup, sourceAppURL, std::move(lock)};
}

void finishInstall(SwappedInstall& swap, const SystemContext& context, std::stop_token stop) {
    if (!swap.oldCopy.empty()) {
        // An old copy whose removal is cut short or fails belongs to a finished swap: what is
        // left of it waits under the backup name, in sight, and the next run removes it; it is
        // never put back.
        std::error_code error;
        const bool done = removeTree(swap.oldCopy, stop, error);
        if ((!done || error) && swap.oldCopy == swap.staging) ::rename(swap.staging.c_str(), swap.backup.c_str());
        syncFolderQuietly(swap.installed.parent_path());
        if (!done) throwCancelled();
    }
    // Copied across file systems: the source goes.
    std::error_code ignored;
    if (!removeTree(swap.source, stop, ignored)) throwCancelled();

    try {
        runProcess(context.tools.xattr, {"-dr", "com.apple.quarantine", swap.installed.string()}, stop);
    } catch (const InstallerStepError& error) {
        if (error.errorCase() == InstallerStepError::Case::userCancelled) throw;
        // Otherwise the quarantine mark is cosmetic here; the install has succeeded.
    } catch (const std::exception&) {
    }
    swap.lock.reset();
}

fs::path installAppAtomically(const fs::path& sourceAppURL, const SystemContext& context, std::stop_token stop) {
    auto swap = swapAppIntoPlace(sourceAppURL, context, stop);
    finishInstall(swap, context, stop);
    return swap.installed;
}

} // namespace talvermin::MacSystemHelper
