// Choosing the applications folder and swapping the new bundle into it.
#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "talvermin/platform/files.hpp"
#include "talvermin/system/file_descriptor.hpp"
#include "talvermin/system/file_error.hpp"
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

std::string stagingPrefix() { return "." + std::string(targetAppName) + ".incoming-"; }
std::string backupPrefix() { return std::string(targetAppName) + ".prev."; }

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
    try {
        copyTree(source, staging);
    } catch (...) {
        removeQuietly(staging);
        throw;
    }
    return {source, staging, false};
}

void recoverFolder(const fs::path& folder) {
    std::error_code error;
    if (!fs::is_directory(folder, error)) return;
    std::optional<platform::FolderLock> lock;
    try {
        lock.emplace(folder);
    } catch (const std::exception&) {
        return;
    }
    std::vector<fs::path> backups;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        const auto name = entry.path().filename().string();
        // Under the lock no install is under way here, so any staging folder is a leftover.
        if (name.starts_with(stagingPrefix())) removeQuietly(entry.path());
        else if (name.starts_with(backupPrefix())) backups.push_back(entry.path());
    }
    const auto installed = folder / targetAppName;
    if (backups.empty() || itemExists(installed)) return;
    // The newest backup is the copy that was installed last.
    auto changed = [](const fs::path& path) {
        struct stat info {};
        return ::lstat(path.c_str(), &info) == 0 ? info.st_ctim.tv_sec * 1'000'000'000LL + info.st_ctim.tv_nsec : 0LL;
    };
    const auto newest = *std::max_element(backups.begin(), backups.end(),
                                          [&](const fs::path& a, const fs::path& b) { return changed(a) < changed(b); });
    ::rename(newest.c_str(), installed.c_str());
}

} // namespace

fs::path chooseInstallDirectory(const SystemContext& context) {
    const auto& system = context.systemApplicationsFolder;
    const auto existing = system / targetAppName;
    const bool systemWritable = isWritable(system);
    if (itemExists(existing)) return systemWritable && isWritable(existing) ? system : context.userApplicationsFolder;
    return systemWritable ? system : context.userApplicationsFolder;
}

void recoverInterruptedInstalls(const SystemContext& context) {
    recoverFolder(context.systemApplicationsFolder);
    if (context.userApplicationsFolder != context.systemApplicationsFolder) recoverFolder(context.userApplicationsFolder);
}

fs::path installAppAtomically(const fs::path& sourceAppURL, const SystemContext& context) {
    // What an interrupted install left decides where the application is, so it goes first.
    recoverInterruptedInstalls(context);
    const auto folder = chooseInstallDirectory(context);
    fs::create_directories(folder);
    const platform::FolderLock lock(folder); // one install at a time in this folder
    const auto destination = folder / targetAppName;
    const auto staging = folder / (stagingPrefix() + randomUUIDString());
    const auto backup = folder / (backupPrefix() + randomUUIDString());

    const auto staged = stage(sourceAppURL, staging);
    auto fail = [&staged](const fs::path& what) {
        const int failure = errno;
        staged.undo();
        errno = failure;
        throwFileError("move", what);
    };
    fs::path oldCopy;
    if (!itemExists(destination)) {
        if (::rename(staging.c_str(), destination.c_str()) != 0) fail(sourceAppURL);
    } else {
        bool exchanged = false;
        try {
            exchanged = platform::exchangeNames(staging, destination);
        } catch (const std::system_error& error) {
            errno = error.code().value();
            fail(destination);
        }
        if (exchanged) {
            oldCopy = staging;
        } else {
            // Two renames: only between them is the name empty, with the old copy at its backup.
            if (::rename(destination.c_str(), backup.c_str()) != 0) fail(destination);
            if (::rename(staging.c_str(), destination.c_str()) != 0) {
                const int failure = errno;
                ::rename(backup.c_str(), destination.c_str());
                errno = failure;
                fail(sourceAppURL);
            }
            oldCopy = backup;
        }
    }
    if (!oldCopy.empty()) {
        // Removed from a hidden name, an interrupted removal is cleaned up by the next run; one
        // that fails leaves the old copy whole or in part under its backup name.
        std::error_code error;
        fs::remove_all(oldCopy, error);
        if (error && oldCopy != backup) ::rename(oldCopy.c_str(), backup.c_str());
    }
    removeQuietly(sourceAppURL); // copied across file systems: the source goes

    try {
        runProcess(context.tools.xattr, {"-dr", "com.apple.quarantine", destination.string()});
    } catch (const std::exception&) {
        // The quarantine mark is cosmetic here; the install has succeeded.
    }
    return destination;
}

} // namespace talvermin::MacSystemHelper
