#include "talvermin/system/working_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "talvermin/platform/files.hpp"
#include "talvermin/system/file_error.hpp"
#include "talvermin/system/file_tree.hpp"
#include "talvermin/system/installer_step_error.hpp"
#include "talvermin/system/uuid.hpp"

namespace fs = std::filesystem;

namespace talvermin {
namespace {

FileDescriptor openFolder(const fs::path& path) {
    return FileDescriptor(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Whether `path` still names the folder open as `fd` (not removed, not replaced).
bool stillNames(const fs::path& path, int fd) {
    struct stat named {}, open {};
    return ::lstat(path.c_str(), &named) == 0 && ::fstat(fd, &open) == 0 && named.st_dev == open.st_dev &&
           named.st_ino == open.st_ino;
}

bool isWorkingFolderName(std::string_view name) {
    return name.starts_with(WorkingFolder::namePrefix) &&
           isRandomUUIDString(name.substr(WorkingFolder::namePrefix.size()));
}

fs::path freshName(const fs::path& temporaryFolder) {
    return temporaryFolder / (std::string(WorkingFolder::namePrefix) + randomUUIDString());
}

} // namespace

WorkingFolder::WorkingFolder(const fs::path& temporaryFolder)
    : temporaryFolder_(temporaryFolder), path_(freshName(temporaryFolder)) {}

fs::path WorkingFolder::path() const {
    std::lock_guard guard(mutex_);
    return path_;
}

void WorkingFolder::create() {
    std::lock_guard guard(mutex_);
    if (state_ != State::named) throw InstallerStepError::userCancelled();
    // Another run's clean-up may take a folder that is made but not yet locked for one of the
    // killed runs': it removes that one, and this run makes another under a fresh name.
    for (int attempt = 0;; ++attempt) {
        if (attempt > 0) path_ = freshName(temporaryFolder_);
        if (::mkdir(path_.c_str(), 0700) != 0) throwFileError("create", path_);
        ::chmod(path_.c_str(), 0700); // a umask that took the owner's bits away too
        FileDescriptor folder = openFolder(path_);
        if (!folder && errno != ENOENT) throwFileError("open", path_);
        const auto locked = folder ? platform::tryLock(folder.get()) : platform::LockAttempt::heldElsewhere;
        if (locked != platform::LockAttempt::heldElsewhere && stillNames(path_, folder.get())) {
            lock_ = std::move(folder); // without locks on this file system it is simply not locked
            state_ = State::created;
            return;
        }
        if (attempt == 16) {
            errno = EAGAIN;
            throwFileError("lock", path_);
        }
    }
}

void WorkingFolder::removeAbandonedSiblings(std::stop_token stop) const {
    std::error_code error;
    const uid_t me = ::geteuid();
    const auto own = path();
    for (const auto& entry : fs::directory_iterator(temporaryFolder_, error)) {
        if (stop.stop_requested()) return;
        const auto path = entry.path();
        if (path == own || !isWorkingFolderName(path.filename().string())) continue;
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != me) continue;
        const FileDescriptor folder = openFolder(path);
        if (!folder) continue;
        try {
            if (platform::tryLock(folder.get()) != platform::LockAttempt::acquired) continue;
        } catch (const std::system_error&) {
            continue;
        }
        // Held now, it cannot be taken up by anyone; it must still be the folder looked at.
        if (!stillNames(path, folder.get())) continue;
        std::error_code ignored;
        if (!removeTree(path, stop, ignored)) return;
    }
}

void WorkingFolder::remove(const std::function<void()>& beforeRemoving) {
    {
        std::unique_lock guard(mutex_);
        if (state_ == State::removing) {
            removalFinished_.wait(guard, [&] { return state_ == State::removed; });
            return;
        }
        if (state_ == State::removed) return;
        // Also when create() never ran: from now on it refuses, so nothing is made after this.
        state_ = State::removing;
    }
    if (beforeRemoving) beforeRemoving();
    std::error_code ignored;
    removeTree(path(), {}, ignored);
    std::lock_guard guard(mutex_);
    lock_.reset();
    state_ = State::removed;
    removalFinished_.notify_all();
}

} // namespace talvermin
