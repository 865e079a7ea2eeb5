#pragma once
// Making a chain of folders, and removing a whole folder tree one folder at a time.

#include <filesystem>
#include <stop_token>
#include <system_error>

namespace talvermin {

// Makes `folder` and the parents it lacks with exactly `mode`, whatever the process's umask, so
// that no folder the installer makes is writable by others by accident. Folders that exist are
// left as they are. Throws std::system_error (std::filesystem::filesystem_error) with the reason.
void createFolders(const std::filesystem::path& folder, std::filesystem::perms mode);

// Removes `root` and everything inside it, never following a link (a link is removed, not what
// it leads to). Folders are kept on a list, not the call stack, so depth costs no stack. Items
// that cannot be removed are passed over and the first failure is left in `error`; everything
// else still goes. A missing root is not an error. A stop request ends it between items: false,
// with the rest left where it is.
bool removeTree(const std::filesystem::path& root, std::stop_token stop, std::error_code& error);

} // namespace talvermin
