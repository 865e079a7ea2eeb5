#pragma once
// File operations that each system offers its own way. Implemented once per system
// (src/platform/<system>/).

#include <filesystem>
#include <functional>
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

// Opens `relative` below the open folder `at` (or the working folder, AT_FDCWD) without
// following a link in any of its parts, nor leaving `at`; O_NOFOLLOW and O_CLOEXEC are added to
// `flags`. Invalid descriptor on failure, with errno set.
FileDescriptor openBeneath(int at, const std::string& relative, int flags, mode_t mode = 0);

// An exclusive lock on a folder, held until destruction or until the process ends, however it
// ends. Only other holders of such a lock wait for it.
class FolderLock {
public:
    // Waits for the lock, or until `stop` is requested (then it throws `onStop`'s exception);
    // throws std::system_error when the folder cannot be opened.
    FolderLock(const std::filesystem::path& folder, std::stop_token stop, const std::function<void()>& onStop);

private:
    FileDescriptor fd_;
};

} // namespace talvermin::platform
