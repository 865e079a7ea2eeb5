// xattr -dr NAME PATH: removes the extended attribute NAME from PATH and everything inside it,
// without following symbolic links. A name without a Linux namespace is taken as user.NAME.
// An attribute that is absent (or cannot exist there) is not an error. The folders are worked
// through on all cores: an application holds tens of thousands of items.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "talvermin/platform/files.hpp"
#include "talvermin/system/file_descriptor.hpp"

namespace fs = std::filesystem;
using talvermin::FileDescriptor;

namespace {

std::string linuxName(const std::string& name) {
    for (const char* space : {"user.", "trusted.", "security.", "system."}) {
        if (name.starts_with(space)) return name;
    }
    return "user." + name;
}

bool failed(const fs::path& path) {
    std::fprintf(stderr, "xattr: %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
}

// `reachedBy` names the item for the system. False, with errno set, when it fails.
bool removeFrom(const std::string& reachedBy, const std::string& name, bool isLink) {
    if (::lremovexattr(reachedBy.c_str(), name.c_str()) == 0) return true;
    // ENODATA: absent. ENOTSUP: this file system keeps no such attributes. EPERM on a link:
    // user attributes cannot be set on links at all.
    return errno == ENODATA || errno == ENOTSUP || (errno == EPERM && isLink);
}

// The folders still to be worked through, shared by the threads that take them one by one.
// Each is opened by its name in its parent folder, held open until its subfolders are all
// taken (or, where too many folders are held open already, by its path from the root's
// descriptor), and every item is reached through its folder's descriptor, so that nothing
// outside the tree is ever touched, and a folder nested tens of thousands deep costs no more
// to reach than one at the top.
class Walk {
public:
    Walk(fs::path root, int rootFolder, std::string name)
        : root_(std::move(root)), rootFolder_(rootFolder), name_(std::move(name)),
          throughDescriptors_(::access("/proc/self/fd", X_OK) == 0) {
        pending_.push_back({});
    }

    // Takes folders until none is left and no thread may find another.
    void work() {
        for (;;) {
            Pending folder;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return !pending_.empty() || busy_ == 0; });
                if (pending_.empty()) return;
                folder = std::move(pending_.back());
                pending_.pop_back();
                ++busy_;
            }
            std::vector<Pending> found;
            const bool ok = removeBelow(std::move(folder), found);
            {
                std::lock_guard lock(mutex_);
                for (auto& subfolder : found) pending_.push_back(std::move(subfolder));
                ok_ = ok_ && ok;
                --busy_;
            }
            changed_.notify_all();
        }
    }
    bool ok() const { return ok_; }

private:
    struct Pending {
        std::shared_ptr<const FileDescriptor> parent; // null: reached from the root by `relative`
        std::string relative;                        // below the root; empty for the root
        std::size_t nameAt = 0;                      // where its own name starts in `relative`
    };
    // Folders held open for their subfolders at most, so that a wide tree does not run out of
    // descriptors.
    static constexpr int heldAtMost = 256;

    FileDescriptor open(const Pending& folder) const {
        if (folder.relative.empty()) return FileDescriptor(::fcntl(rootFolder_, F_DUPFD_CLOEXEC, 0));
        // A folder swapped for a link after it was listed is refused here, not followed.
        if (folder.parent) {
            return talvermin::platform::openBeneath(folder.parent->get(), folder.relative.substr(folder.nameAt),
                                                    O_RDONLY | O_DIRECTORY);
        }
        return talvermin::platform::openBeneath(rootFolder_, folder.relative, O_RDONLY | O_DIRECTORY);
    }

    // Removes the attribute from the folder's items; its real folders (not links) go to `found`.
    bool removeBelow(Pending pending, std::vector<Pending>& found) {
        const auto& relative = pending.relative;
        // How the user knows it, put together only to be shown: a folder deep in the tree has a
        // long path, and a path is taken apart into its parts when it is made.
        const auto shown = [&](std::string_view item = {}) {
            auto path = relative.empty() ? root_ : root_ / relative;
            return item.empty() ? path : path / item;
        };
        const auto failedAt = [&](std::string_view item = {}) {
            const int error = errno; // the reason, before the path is put together
            const auto path = shown(item);
            errno = error;
            return failed(path);
        };
        auto folder = open(pending);
        if (!folder) return failedAt();
        pending.parent.reset(); // the parent is let go of once its last subfolder is open
        FileDescriptor listed(::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0));
        DIR* const directory = listed ? ::fdopendir(listed.get()) : nullptr;
        if (directory == nullptr) return failedAt();
        const std::unique_ptr<DIR, int (*)(DIR*)> listing(directory, ::closedir);
        const int descriptor = listed.release(); // closedir closes it
        // The items are named through the open folder: /proc/self/fd/N/NAME, where only the
        // folder's own descriptor is followed, never a link on the path the folder was found by.
        // Without /proc (a bare chroot, say) they can only be named by their whole path.
        const auto through = throughDescriptors_ ? "/proc/self/fd/" + std::to_string(descriptor) + "/" : shown().native() + "/";
        std::shared_ptr<const FileDescriptor> self; // for its subfolders, once it has one
        bool ok = true;
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(listing.get());
            if (entry == nullptr) return errno == 0 ? ok : failedAt();
            const std::string_view itemName = entry->d_name;
            if (itemName == "." || itemName == "..") continue;
            auto type = entry->d_type;
            if (type == DT_UNKNOWN) {
                struct stat info {};
                if (::fstatat(descriptor, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
                    type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISLNK(info.st_mode) ? DT_LNK : DT_REG;
                }
            }
            if (!removeFrom(through + entry->d_name, name_, type == DT_LNK)) ok = failedAt(itemName);
            if (type != DT_DIR) continue;
            if (!self && folder && held_.fetch_add(1) < heldAtMost) {
                self = std::shared_ptr<const FileDescriptor>(new FileDescriptor(std::move(folder)), [this](const FileDescriptor* held) {
                    delete held;
                    held_.fetch_sub(1);
                });
            } else if (!self && folder) {
                held_.fetch_sub(1);
                folder.reset(); // too many held: its subfolders are reached from the root
            }
            auto path = relative.empty() ? std::string(itemName) : relative + "/" + entry->d_name;
            found.push_back({self, std::move(path), relative.empty() ? 0 : relative.size() + 1});
        }
    }
    const fs::path root_;
    const int rootFolder_;
    const std::string name_;
    const bool throughDescriptors_;
    std::atomic<int> held_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Pending> pending_;
    std::size_t busy_ = 0;
    bool ok_ = true;
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 4 || std::strcmp(argv[1], "-dr") != 0 || argv[2][0] == '\0') {
        std::fprintf(stderr, "usage: xattr -dr NAME PATH\n");
        return 2;
    }
    const std::string name = linuxName(argv[2]);
    const fs::path root = argv[3];
    std::error_code error;
    const auto status = fs::symlink_status(root, error);
    if (error || !fs::exists(status)) {
        std::fprintf(stderr, "xattr: %s: No such file or directory\n", root.c_str());
        return 1;
    }
    bool ok = removeFrom(root.native(), name, fs::is_symlink(status)) || failed(root);
    if (fs::is_directory(status)) {
        const FileDescriptor rootFolder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!rootFolder) {
            failed(root);
            return 1;
        }
        Walk walk(root, rootFolder.get(), name);
        {
            std::vector<std::jthread> helpers;
            const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1U, 4U);
            for (unsigned t = 1; t < threads; ++t) helpers.emplace_back([&] { walk.work(); });
            walk.work();
        }
        ok = walk.ok() && ok;
    }
    return ok ? 0 : 1;
}
