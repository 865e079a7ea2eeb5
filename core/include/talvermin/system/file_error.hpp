#pragma once
// File errors carry the operating system's message: "Could not {operation} "{path}": {reason}".

#include <filesystem>

namespace talvermin {

// Throws std::system_error for the current errno.
[[noreturn]] void throwFileError(const char* operation, const std::filesystem::path& path);

} // namespace talvermin
