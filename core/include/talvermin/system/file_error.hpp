#pragma once
// File errors carry the operating system's message: "Could not {operation} "{path}": {reason}".
// A full file system is told as such, naming the folder that needs the room.

#include <cstdint>
#include <filesystem>
#include <string>

#include "talvermin/failure/failure.hpp"

namespace talvermin {

// Throws std::system_error for the current errno.
[[noreturn]] void throwFileError(const char* operation, const std::filesystem::path& path);

// "Not enough free space in {folder}: {needed} needed, {available} available."
class NotEnoughSpaceError : public Failure {
public:
    NotEnoughSpaceError(const std::filesystem::path& folder, std::uintmax_t needed, std::uintmax_t available);
    const std::filesystem::path& folder() const { return folder_; }
    std::uintmax_t needed() const { return needed_; }
    std::uintmax_t available() const { return available_; }

private:
    std::filesystem::path folder_;
    std::uintmax_t needed_;
    std::uintmax_t available_;
};

// Throws a Failure when `folder` is on a file system that cannot hold an application
// ("{role} {folder} is on a FAT file system, which cannot hold the application's symbolic links
// and permissions; choose a folder on another one."). `role`: "TMPDIR", "The applications folder".
void requireFileSystemForApplications(const std::filesystem::path& folder, const std::string& role);

// Throws NotEnoughSpaceError unless the file system that holds `folder` has `needed` bytes free
// for this user. When its free space cannot be read, the writes that follow will tell.
void requireFreeSpace(const std::filesystem::path& folder, std::uintmax_t needed);

} // namespace talvermin
