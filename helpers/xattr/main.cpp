// xattr -dr NAME PATH: removes the extended attribute NAME from PATH and everything inside it,
// without following symbolic links. A name without a Linux namespace is taken as user.NAME.
// An attribute that is absent (or cannot exist there) is not an error. The tree is walked on
// one thread and the attributes removed on the others: an application holds tens of thousands
// of items.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "key_order_walk.hpp"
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

bool told(const fs::path& path, int error) {
    std::fprintf(stderr, "xattr: %s: %s\n", path.c_str(), std::strerror(error));
    return false;
}

// `reachedBy` names the item for the system. False, with errno set, when it fails.
bool removeFrom(const std::string& reachedBy, const std::string& name, bool isLink) {
    if (::lremovexattr(reachedBy.c_str(), name.c_str()) == 0) return true;
    // ENODATA: absent. ENOTSUP: this file system keeps no such attributes. EPERM on a link:
    // user attributes cannot be set on links at all.
    return errno == ENODATA || errno == ENOTSUP || (errno == EPERM && isLink);
}

// Removes the attribute from every item the walk finds below the top. The items are handed to
// the other threads in batches, with a descriptor of each of their folders of its own, and
// reached through it: /proc/self/fd/N/NAME, where only the folder's descriptor is followed,
// never a link on the path the folder was found by. Without /proc (a bare chroot, say) they
// can only be named by their whole path. Few batches wait at a time, and each holds few
// folders, so that few descriptors are held however wide or deep the tree.
class Remover final : public talvermin::helpers::KeyOrderVisitor {
public:
    Remover(const fs::path& top, std::string name, unsigned threads)
        : top_(top), name_(std::move(name)), throughDescriptors_(::access("/proc/self/fd", X_OK) == 0),
          waitingAtMost_(4 * threads), descriptorBudget_(descriptorBudget()) {
        for (unsigned t = 1; t < threads; ++t) workers_.emplace_back([this] { work(); });
    }
    ~Remover() override { finish(); }

    void visit(const talvermin::helpers::WalkedItem& item) override {
        const auto slash = item.key.rfind('/');
        const std::string_view folderKey(item.key.data(), slash == std::string::npos ? 0 : slash);
        if (batch_.folders.empty() || batch_.folders.back().key != folderKey) {
            if (batch_.folders.size() == foldersPerBatch) handOver();
            FileDescriptor copy;
            if (descriptorsHeld_ < descriptorBudget_) {
                copy = FileDescriptor(::fcntl(item.folder, F_DUPFD_CLOEXEC, 0));
                if (copy) ++descriptorsHeld_;
            }
            batch_.folders.push_back({std::move(copy), std::string(folderKey), {}});
        }
        auto& folder = batch_.folders.back();
        const bool isLink = S_ISLNK(item.type);
        if (!folder.descriptor && throughDescriptors_) {
            // No descriptor to spare: through the walk's own, at once.
            if (!removeFrom("/proc/self/fd/" + std::to_string(item.folder) + "/" + item.name, name_, isLink)) {
                fail(top_ / item.key, errno);
            }
            return;
        }
        folder.items.push_back({item.name, isLink});
        if (++batch_.items == itemsPerBatch) handOver();
    }
    // What cannot be reached is told, and the rest is still done.
    void failed(const talvermin::helpers::WalkFailure& failure) override { fail(failure.path, failure.error); }

    // Once every batch is done.
    bool finish() {
        handOver();
        {
            const std::lock_guard lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        while (auto batch = take()) remove(*batch);
        workers_.clear(); // joined
        const std::lock_guard lock(mutex_);
        return ok_;
    }

private:
    struct Item {
        std::string name;
        bool isLink;
    };
    struct Folder {
        FileDescriptor descriptor;
        std::string key;
        std::vector<Item> items;
    };
    struct Batch {
        std::vector<Folder> folders;
        std::size_t items = 0;
    };
    static constexpr std::size_t itemsPerBatch = 256;
    static constexpr std::size_t foldersPerBatch = 16;

    // The descriptors the batches may hold at once: a quarter of what the process may open, so
    // that most of the limit is left to the walk's own folders.
    static std::size_t descriptorBudget() {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 256;
        return std::min<std::size_t>(limit.rlim_cur / 4, 256);
    }

    // A batch's descriptors go back to the budget once it is done with (or was empty).
    void release(Batch& batch) {
        for (auto& folder : batch.folders) {
            if (!folder.descriptor) continue;
            folder.descriptor.reset();
            --descriptorsHeld_;
        }
    }

    void fail(const fs::path& path, int error) {
        const std::lock_guard lock(mutex_);
        ok_ = told(path, error);
    }

    void handOver() {
        if (batch_.items == 0) {
            release(batch_);
            batch_.folders.clear();
            return;
        }
        std::optional<Batch> own;
        {
            const std::lock_guard lock(mutex_);
            // With too many waiting (or no other thread), this one takes the oldest itself.
            if (queue_.size() >= waitingAtMost_) {
                own.emplace(std::move(queue_.front()));
                queue_.pop_front();
            }
            queue_.push_back(std::exchange(batch_, {}));
        }
        changed_.notify_one();
        if (own) remove(*own);
    }

    std::optional<Batch> take() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !queue_.empty() || done_; });
        if (queue_.empty()) return std::nullopt;
        auto batch = std::move(queue_.front());
        queue_.pop_front();
        return batch;
    }

    void work() {
        while (auto batch = take()) remove(*batch);
    }

    void remove(Batch& batch) {
        for (const auto& folder : batch.folders) {
            // How the user knows it, put together only to be shown.
            const auto shown = [&](const std::string& name = {}) {
                auto path = folder.key.empty() ? top_ : top_ / folder.key;
                return name.empty() ? path : path / name;
            };
            const auto through = throughDescriptors_ ? "/proc/self/fd/" + std::to_string(folder.descriptor.get()) + "/"
                                                     : shown().native() + "/";
            for (const auto& item : folder.items) {
                if (removeFrom(through + item.name, name_, item.isLink)) continue;
                const int error = errno; // the reason, before the path is put together
                fail(shown(item.name), error);
            }
        }
        release(batch);
    }

    const fs::path& top_;
    const std::string name_;
    const bool throughDescriptors_;
    const std::size_t waitingAtMost_;
    const std::size_t descriptorBudget_;
    std::atomic<std::size_t> descriptorsHeld_ = 0;
    Batch batch_; // being filled by the walk
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Batch> queue_;
    bool done_ = false;
    bool ok_ = true;
    std::vector<std::jthread> workers_; // last: they stop before what they use goes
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
    bool ok = removeFrom(root.native(), name, fs::is_symlink(status)) || told(root, errno);
    if (fs::is_directory(status)) {
        const FileDescriptor rootFolder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!rootFolder) {
            told(root, errno);
            return 1;
        }
        Remover remover(root, name, std::clamp(std::thread::hardware_concurrency(), 1U, 4U));
        talvermin::helpers::walkInKeyOrder(rootFolder.get(), root, remover, {.excluded = {}, .reachableByPath = false, .inspectEachItem = false});
        ok = remover.finish() && ok;
    }
    return ok ? 0 : 1;
}
