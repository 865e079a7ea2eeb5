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

// Throws NotEnoughSpaceError unless the file system that holds `folder` has `needed` bytes free
// for this user. When its free space cannot be read, the writes that follow will tell.
void requireFreeSpace(const std::filesystem::path& folder, std::uintmax_t needed);

} // namespace talvermin
