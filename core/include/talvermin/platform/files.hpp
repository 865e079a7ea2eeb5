#pragma once
// File operations that each system offers its own way. Implemented once per system
// (src/platform/<system>/).

#include <filesystem>
#include <string_view>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <sys/types.h>

#include "talvermin/system/file_descriptor.hpp"

namespace talvermin::platform {

// Swaps the two names in one step: each item ends up under the other's name, and no moment
// exists at which either name is empty. False (nothing changed) when the file system cannot do
// that; throws std::system_error for any other failure.
bool exchangeNames(const std::filesystem::path& first, const std::filesystem::path& second);

// Copies the rest of `from` into `to` (both open descriptors) in large steps. Throws
// std::system_error with the system's reason (ENOSPC: "No space left on device").
void copyContents(int from, int to, const std::filesystem::path& source);

// Writes all of `bytes` to `fd`, again after an interruption; false (errno set) on failure.
bool writeAll(int fd, std::string_view bytes);

// Opens `relative` below the open folder `at` (or the working folder, AT_FDCWD) without
// following a link in any of its parts, nor leaving `at`; O_NOFOLLOW and O_CLOEXEC are added to
// `flags`. Invalid descriptor on failure, with errno set.
FileDescriptor openBeneath(int at, const std::string& relative, int flags, mode_t mode = 0);

// The name of the file system that holds `folder` ("FAT", "exFAT") when it is one that cannot
// hold symbolic links or permission bits, which an application bundle needs; nullopt otherwise,
// or when that cannot be told.
std::optional<std::string> fileSystemWithoutLinks(const std::filesystem::path& folder);

// Makes everything written to the file system that holds `item` durable (syncfs). Throws
// std::system_error with the system's reason.
void syncFileSystem(const std::filesystem::path& item);

// Makes a folder's own entries (names added, removed or exchanged in it) durable (fsync of the
// folder). Throws std::system_error with the system's reason.
void syncFolder(const std::filesystem::path& folder);

// An exclusive lock on the open file `fd`, held by that open file until it is closed (however
// the process ends). Never waits.
enum class LockAttempt { acquired, heldElsewhere, unsupported };
LockAttempt tryLock(int fd);

// An exclusive lock on a folder, held until destruction or until the process ends, however it
// ends. Only other holders of such a lock wait for it. Where the file system has no locks (NFS
// without its lock service says ENOLCK), the lock is the file `fallbackName` in the folder,
// created exclusively and naming its holder; one whose holder is gone is taken over.
class FolderLock {
public:
    // Waits for the lock, or until `stop` is requested (then it throws `onStop`'s exception);
    // throws std::system_error when the folder cannot be opened or locked.
    FolderLock(const std::filesystem::path& folder, const std::string& fallbackName, std::stop_token stop,
               const std::function<void()>& onStop);
    FolderLock(FolderLock&& other) noexcept;
    FolderLock& operator=(FolderLock&&) = delete;
    ~FolderLock();

private:
    FileDescriptor fd_;
    std::filesystem::path lockFile_;
    ino_t lockInode_ = 0;
};

} // namespace talvermin::platform
