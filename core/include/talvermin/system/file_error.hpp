#pragma once
// File errors carry the operating system's message: "Could not {operation} "{path}": {reason}".
// A full file system is told as such, naming the folder that needs the room.

#include <cstdint>
#include <filesystem>
#include <stdexcept>

namespace talvermin {

// Throws std::system_error for the current errno.
[[noreturn]] void throwFileError(const char* operation, const std::filesystem::path& path);

// "Not enough free space in {folder}: {needed} needed, {available} available."
class NotEnoughSpaceError : public std::runtime_error {
public:
    NotEnoughSpaceError(const std::filesystem::path& folder, std::uintmax_t needed, std::uintmax_t available);
    const std::filesystem::path& folder() const { return folder_; }

private:
    std::filesystem::path folder_;
};

// Throws std::runtime_error when `folder` is on a file system that cannot hold an application
// ("{role} {folder} is on a FAT file system, which cannot hold the application's symbolic links
// and permissions; choose a folder on another one."). `role`: "TMPDIR", "The applications folder".
void requireFileSystemForApplications(const std::filesystem::path& folder, const std::string& role);

// Throws NotEnoughSpaceError unless the file system that holds `folder` has `needed` bytes free
// for this user. When its free space cannot be read, the writes that follow will tell.
void requireFreeSpace(const std::filesystem::path& folder, std::uintmax_t needed);

} // namespace talvermin
