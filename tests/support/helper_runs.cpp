/*
 * Runs ditto through the installer's own process runner, and makes, counts and removes folder
 * chains too deep for one path. The three chain functions share one naming rule and the file name
 * "f", so a chain can be walked again only with the same name length. Making and counting hold
 * just the current folder open and step down relative to it, while removal keeps its paths short
 * by renaming.
 */
#include "helper_runs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include "bundles.hpp"
#include "talvermin/system/file_descriptor.hpp"
#include "talvermin/system/installer_step_error.hpp"
#include "talvermin/system/system_helper.hpp"

namespace fs = std::filesystem;

namespace talvermin::test {

std::string dittoFailure(const fs::path& zip, const fs::path& destination) {
    try {
        MacSystemHelper::runProcess((helpersFolder() / "ditto").string(), {"-xk", zip.string(), destination.string()});
    } catch (const InstallerStepError& error) {
        // These checks record a test failure without stopping, so the caller still gets the
        // message.
        EXPECT_EQ(error.errorCase(), InstallerStepError::Case::processFailed);
        EXPECT_EQ(error.command(), "ditto");
        return error.what();
    }
    return "";
}

bool makeTaggedChain(const fs::path& top, int levels, std::size_t nameLength, const char* attribute, bool filesToo) {
    fs::create_directories(top);
    FileDescriptor folder(::open(top.c_str(), O_RDONLY | O_DIRECTORY));
    for (int level = 0;; ++level) {
        // Without files, a second descriptor of the folder stands in, so the loop below tags the
        // folder twice with the same value, which changes nothing.
        const FileDescriptor file(filesToo ? ::openat(folder.get(), "f", O_WRONLY | O_CREAT | O_EXCL, 0644)
                                           : ::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0));
        for (const int item : {folder.get(), file.get()}) {
            if (item < 0 || ::fsetxattr(item, attribute, "0081", 4, 0) != 0) return false;
        }
        // Checked after tagging, so the last folder is tagged too: levels = 2 gives top and two
        // folders, six items with their files.
        if (level == levels) return true;
        // Level 0 is named with "a", level 25 with "z" and level 26 with "a" again;
        // taggedInChain() and removeChain() rebuild the same names.
        const std::string name(nameLength, static_cast<char>('a' + level % 26));
        if (::mkdirat(folder.get(), name.c_str(), 0755) != 0) return false;
        folder = FileDescriptor(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY));
    }
}

int taggedInChain(const fs::path& top, int levels, std::size_t nameLength, const char* attribute, bool filesToo) {
    FileDescriptor folder(::open(top.c_str(), O_RDONLY | O_DIRECTORY));
    int tagged = 0;
    char value[16];
    for (int level = 0; folder; ++level) {
        // The comparison adds 1 or 0. The 16 bytes are ample for the 4-byte tag; a longer value
        // would fail and not be counted.
        tagged += ::fgetxattr(folder.get(), attribute, value, sizeof value) >= 0;
        if (filesToo) {
            const FileDescriptor file(::openat(folder.get(), "f", O_RDONLY));
            tagged += ::fgetxattr(file.get(), attribute, value, sizeof value) >= 0;
        }
        if (level == levels) break;
        const std::string name(nameLength, static_cast<char>('a' + level % 26));
        folder = FileDescriptor(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY));
    }
    return tagged;
}

// Each folder's subfolder is moved up beside the top before the folder goes, so that no path
// grows long.
void removeChain(const fs::path& top, std::size_t nameLength) {
    std::error_code error;
    auto current = top;
    for (int level = 0;; ++level) {
        fs::remove(current / "f", error);
        const auto below = current / std::string(nameLength, static_cast<char>('a' + level % 26));
        // Two names are enough, as they take turns: lifted0's subfolder moves to lifted1, then
        // lifted0 is removed and its name is free for the next level.
        const auto lifted = top.parent_path() / ("lifted" + std::to_string(level % 2));
        const bool deeper = fs::is_directory(fs::symlink_status(below, error));
        if (deeper) fs::rename(below, lifted, error);
        fs::remove(current, error);
        // If the rename failed, the folder still holds its subfolder, so the remove fails as well
        // and sets the error that ends the loop.
        if (!deeper || error) return; // the end of the chain
        current = lifted;
    }
}

} // namespace talvermin::test
