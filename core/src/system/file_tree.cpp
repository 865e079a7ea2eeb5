/*
 * Creates chains of folders with exact permissions and removes trees without following symbolic
 * links. createFolders walks up to the first path that exists, then makes the missing ones from
 * the top down. removeTree keeps its own stack instead of recursing: a folder's first visit
 * deletes its files and stacks its subfolders, and its second, after those are done, removes the
 * folder itself.
 */
#include "talvermin/system/file_tree.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;

namespace talvermin {
namespace {

bool isMissing(const std::error_code& error) { return error == std::errc::no_such_file_or_directory; }

} // namespace

void createFolders(const fs::path& folder, fs::perms mode) {
    const auto absolute = fs::absolute(folder);
    std::vector<fs::path> missing;
    std::error_code error;
    // With only "/a" present, "/a/b/c" collects "/a/b/c" and then "/a/b", so the list is walked
    // backwards below to make parents first.
    for (auto at = absolute; !fs::exists(fs::symlink_status(at, error)); at = at.parent_path()) {
        if (error && !isMissing(error)) throw fs::filesystem_error("Could not create folder", at, error);
        missing.push_back(at);
        if (at == at.parent_path()) break;
    }
    const auto bits = static_cast<mode_t>(mode);
    for (auto at = missing.rbegin(); at != missing.rend(); ++at) {
        if (::mkdir(at->c_str(), bits) != 0) {
            if (errno == EEXIST) continue; // made by someone else meanwhile: theirs, left alone
            throw fs::filesystem_error("Could not create folder", *at, std::error_code(errno, std::generic_category()));
        }
        // The umask may only have taken bits away; the folder gets what was asked, no more.
        if (::chmod(at->c_str(), bits) != 0) {
            throw fs::filesystem_error("Could not create folder", *at, std::error_code(errno, std::generic_category()));
        }
    }
    // is_directory follows links, so a link to a folder is accepted here, while a file or a
    // dangling link is refused.
    if (missing.empty() && !fs::is_directory(absolute, error)) {
        throw fs::filesystem_error("Could not create folder", absolute, std::make_error_code(std::errc::not_a_directory));
    }
}

// Returns false only when stopped, with the rest of the tree left behind. Failures do not end the
// removal: the first is kept in error and items already missing count as removed, so callers must
// look at both results.
bool removeTree(const fs::path& root, std::stop_token stop, std::error_code& error) {
    error.clear();
    auto note = [&error](const std::error_code& failure) {
        if (failure && !isMissing(failure) && !error) error = failure;
    };
    std::error_code failure;
    const auto rootType = fs::symlink_status(root, failure).type();
    // A link to a folder is not a directory here: the link itself goes and its target stays.
    if (failure || rootType != fs::file_type::directory) {
        if (!failure) fs::remove(root, failure);
        note(failure);
        return true;
    }
    struct Folder {
        fs::path path;
        bool emptied = false; // its files are gone and its folders are on the list above it
    };
    std::vector<Folder> folders{{root}};
    constexpr unsigned itemsBetweenStopChecks = 256;
    unsigned sinceStopCheck = 0;
    // For a root holding file f and folder d, the first turn removes f and stacks d, the next two
    // empty and remove d, and the fourth removes the root.
    while (!folders.empty()) {
        if (stop.stop_requested()) return false;
        if (folders.back().emptied) {
            fs::remove(folders.back().path, failure); // empty now, unless one of its items stayed
            note(failure);
            folders.pop_back();
            continue;
        }
        // Marked and copied before the loop pushes subfolders, since push_back may move the
        // entries and leave a reference to this one dangling.
        folders.back().emptied = true;
        const fs::path folder = folders.back().path;
        for (fs::directory_iterator item(folder, failure), end; !failure && item != end; item.increment(failure)) {
            // The outer check runs only between folders; this one lets a stop take effect inside a
            // folder of many files.
            if (++sinceStopCheck % itemsBetweenStopChecks == 0 && stop.stop_requested()) return false;
            std::error_code itemFailure;
            const auto type = item->symlink_status(itemFailure).type();
            if (type == fs::file_type::directory) {
                folders.push_back({item->path()});
                continue;
            }
            if (!itemFailure) fs::remove(item->path(), itemFailure);
            note(itemFailure);
        }
        note(failure);
        failure.clear();
    }
    return true;
}

} // namespace talvermin
