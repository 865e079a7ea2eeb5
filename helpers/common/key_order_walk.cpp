#include "key_order_walk.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <utility>
#include <vector>

#include "talvermin/platform/files.hpp"
#include "talvermin/system/file_descriptor.hpp"

namespace fs = std::filesystem;

namespace talvermin::helpers {
namespace {

// The folders this near the top, and below them one in this many, stay open while the walk is
// below them; any other only while the walk is in it (a tree may nest deeper than a process
// may hold files open). One that was let go of is opened again from the nearest one held.
constexpr std::size_t foldersHeldOpen = 64;

struct Folder {
    Folder(std::size_t length, FileDescriptor open, bool heldOpen)
        : keyLength(length), descriptor(std::move(open)), held(heldOpen) {}

    std::size_t keyLength;              // its key is this much of the walk's current key
    FileDescriptor descriptor;          // while held, or while the walk is in it
    bool held;
    dev_t device = 0;                   // to know it again when it is opened anew (when not held)
    ino_t inode = 0;
    struct Child {
        std::string name;   // a folder's with "/" after it, which puts it in key order
        unsigned char type; // as listed (DT_DIR...)
    };
    std::vector<Child> children;        // in key order
    std::size_t next = 0;
};

class Walk {
public:
    Walk(const fs::path& topPath, KeyOrderVisitor& visitor, const WalkOptions& options)
        : topPath_(topPath), visitor_(visitor), options_(options) {}

    void run(int top) {
        Folder first(0, FileDescriptor(::fcntl(top, F_DUPFD_CLOEXEC, 0)), true);
        if (!first.descriptor) return fail(WalkFailure::Step::openFolder, {}, errno);
        if (!list(first)) return;
        folders_.push_back(std::move(first));
        while (!folders_.empty()) {
            auto& folder = folders_.back();
            if (folder.next == folder.children.size()) {
                const auto keyLength = folder.keyLength;
                folders_.pop_back();
                key_.resize(keyLength);
                if (!folders_.empty()) visitor_.leave(key_);
                continue;
            }
            auto [name, listedType] = std::move(folder.children[folder.next++]);
            const bool listedAsFolder = name.back() == '/';
            if (listedAsFolder) name.pop_back();
            key_.resize(folder.keyLength);
            if (!key_.empty()) key_ += '/';
            key_ += name;
            if (excluded()) continue;
            if (!folder.descriptor && !reopen(folder)) {
                folder.next = folder.children.size();
                continue;
            }
            struct stat info {};
            mode_t type = DTTOIF(listedType);
            if (options_.inspectEachItem) {
                if (::fstatat(folder.descriptor.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
                    fail(WalkFailure::Step::inspect, key_, errno);
                    continue;
                }
                // Its place in the order came from what it was when listed.
                if (S_ISDIR(info.st_mode) != listedAsFolder) {
                    fail(WalkFailure::Step::changed, key_, S_ISLNK(info.st_mode) ? ELOOP : listedAsFolder ? ENOTDIR : EISDIR);
                    continue;
                }
                type = info.st_mode & S_IFMT;
            }
            visitor_.visit({key_, type, options_.inspectEachItem ? &info : nullptr, folder.descriptor.get(), name.c_str()});
            if (S_ISDIR(type)) descend(folder, name); // `folder` is not used after this
        }
    }

private:
    void fail(WalkFailure::Step step, const std::string& key, int error) {
        const auto path = key.empty() ? topPath_ : topPath_ / key;
        visitor_.failed({step, path, key, error});
    }

    bool excluded() const {
        const auto& prefix = options_.excluded;
        if (prefix.empty()) return false;
        const auto length = prefix.size() - 1; // without its "/"
        return key_.size() >= length && key_.compare(0, length, prefix, 0, length) == 0 &&
               (key_.size() == length || key_[length] == '/');
    }

    // The length of the whole path of the item `name` in the folder whose key is `folderKey`.
    std::size_t pathLength(const std::string& folderKey, const std::string& name) const {
        const auto keyLength = folderKey.empty() ? name.size() : folderKey.size() + 1 + name.size();
        return topPath_.native().size() + (topPath_.has_filename() ? 1 : 0) + keyLength;
    }

    // Lists the folder, whose key is the current one, into its `children`. Where the listing
    // gives no type, or the item must be reachable by a path that does not reach it, the item is
    // looked at (by that path) so that the walk fails at the first such item in the listing's
    // own order, and says why. False when there is nothing to walk in it.
    bool list(Folder& folder) {
        const std::string& folderKey = key_;
        const bool byPath = options_.reachableByPath;
        const bool searchable = !byPath || ::faccessat(folder.descriptor.get(), ".", X_OK, AT_EACCESS) == 0;
        FileDescriptor listing(::fcntl(folder.descriptor.get(), F_DUPFD_CLOEXEC, 0));
        DIR* directory = listing ? ::fdopendir(listing.get()) : nullptr;
        if (directory == nullptr) {
            fail(WalkFailure::Step::openFolder, folderKey, errno);
            return false;
        }
        listing.release(); // closedir closes it
        const std::unique_ptr<DIR, int (*)(DIR*)> closer(directory, ::closedir);
        ::rewinddir(directory); // the duplicate shares its position with the folder's descriptor
        auto& children = folder.children;
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(directory);
            if (entry == nullptr) {
                // What was listed before is still walked.
                if (errno != 0) fail(WalkFailure::Step::readFolder, folderKey, errno);
                break;
            }
            std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            auto type = entry->d_type;
            const bool outOfReach = byPath && (!searchable || pathLength(folderKey, name) >= PATH_MAX);
            if (entry->d_type == DT_UNKNOWN || outOfReach) {
                const auto key = folderKey.empty() ? name : folderKey + "/" + name;
                struct stat info {};
                const int looked = byPath ? ::lstat((topPath_ / key).c_str(), &info)
                                          : ::fstatat(folder.descriptor.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW);
                if (looked != 0) {
                    fail(WalkFailure::Step::inspect, key, errno);
                    continue;
                }
                type = static_cast<unsigned char>(IFTODT(info.st_mode));
            }
            if (type == DT_DIR) name += '/';
            children.push_back({std::move(name), type});
        }
        std::sort(children.begin(), children.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
        return true;
    }

    // Into the folder just visited, opened by its name in `parent`.
    void descend(Folder& parent, const std::string& name) {
        visitor_.enter(key_);
        FileDescriptor descriptor(::openat(parent.descriptor.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!descriptor) {
            // Found a folder, and no longer one.
            const int error = errno;
            fail(error == ENOTDIR || error == ELOOP ? WalkFailure::Step::changed : WalkFailure::Step::openFolder, key_, error);
            return visitor_.leave(key_);
        }
        const auto depth = folders_.size();
        // A folder whose last item this is will not be come back to: it lets go of its descriptor,
        // and hands its hold down, so that a chain of folders holds two however deep it goes.
        const bool parentDone = depth > 1 && parent.next == parent.children.size(); // never the top
        const bool held = depth < foldersHeldOpen || depth % foldersHeldOpen == 0 || (parentDone && parent.held);
        Folder folder(key_.size(), std::move(descriptor), held);
        struct stat info {};
        if (!folder.held && ::fstat(folder.descriptor.get(), &info) != 0) {
            fail(WalkFailure::Step::openFolder, key_, errno);
            return visitor_.leave(key_);
        }
        folder.device = info.st_dev;
        folder.inode = info.st_ino;
        if (!list(folder)) return visitor_.leave(key_);
        if (!parent.held || parentDone) parent.descriptor.reset();
        folders_.push_back(std::move(folder));
    }

    // Opens `folder` (the innermost) again, by its names below the nearest folder held open, and
    // makes sure it is the one walked before.
    bool reopen(Folder& folder) {
        auto anchor = folders_.rbegin() + 1;
        while (!anchor->descriptor) ++anchor; // the top is always held
        const auto from = anchor->keyLength == 0 ? 0 : anchor->keyLength + 1;
        auto descriptor = platform::openBeneath(anchor->descriptor.get(), key_.substr(from, folder.keyLength - from),
                                                O_RDONLY | O_DIRECTORY);
        struct stat info {};
        if (!descriptor || ::fstat(descriptor.get(), &info) != 0) {
            const int error = errno;
            fail(error == ENOTDIR || error == ELOOP ? WalkFailure::Step::changed : WalkFailure::Step::openFolder,
                 key_.substr(0, folder.keyLength), error);
            return false;
        }
        if (info.st_dev != folder.device || info.st_ino != folder.inode) {
            fail(WalkFailure::Step::changed, key_.substr(0, folder.keyLength), ENOENT);
            return false;
        }
        folder.descriptor = std::move(descriptor);
        return true;
    }

    const fs::path& topPath_;
    KeyOrderVisitor& visitor_;
    const WalkOptions& options_;
    std::string key_;             // the item's at hand; the keys of its folders are its beginnings
    std::vector<Folder> folders_; // the top, then each folder the walk is in
};

} // namespace

void walkInKeyOrder(int top, const fs::path& topPath, KeyOrderVisitor& visitor, const WalkOptions& options) {
    Walk(topPath, visitor, options).run(top);
}

} // namespace talvermin::helpers
