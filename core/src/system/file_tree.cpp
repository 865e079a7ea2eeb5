#include "talvermin/system/file_tree.hpp"

#include <vector>

namespace fs = std::filesystem;

namespace talvermin {
namespace {

bool isMissing(const std::error_code& error) { return error == std::errc::no_such_file_or_directory; }

} // namespace

bool removeTree(const fs::path& root, std::stop_token stop, std::error_code& error) {
    error.clear();
    auto note = [&error](const std::error_code& failure) {
        if (failure && !isMissing(failure) && !error) error = failure;
    };
    std::error_code failure;
    const auto rootType = fs::symlink_status(root, failure).type();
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
    while (!folders.empty()) {
        if (stop.stop_requested()) return false;
        if (folders.back().emptied) {
            fs::remove(folders.back().path, failure); // empty now, unless one of its items stayed
            note(failure);
            folders.pop_back();
            continue;
        }
        folders.back().emptied = true;
        const fs::path folder = folders.back().path;
        for (fs::directory_iterator item(folder, failure), end; !failure && item != end; item.increment(failure)) {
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
