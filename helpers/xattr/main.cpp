// xattr -dr NAME PATH: removes the extended attribute NAME from PATH and everything inside it,
// without following symbolic links. A name without a Linux namespace is taken as user.NAME.
// An attribute that is absent (or cannot exist there) is not an error. The folders are worked
// through on all cores: an application holds tens of thousands of items.
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string linuxName(const std::string& name) {
    for (const char* space : {"user.", "trusted.", "security.", "system."}) {
        if (name.starts_with(space)) return name;
    }
    return "user." + name;
}

bool removeFrom(const fs::path& path, const std::string& name, bool isLink) {
    if (::lremovexattr(path.c_str(), name.c_str()) == 0) return true;
    // ENODATA: absent. ENOTSUP: this file system keeps no such attributes. EPERM on a link:
    // user attributes cannot be set on links at all.
    if (errno == ENODATA || errno == ENOTSUP || (errno == EPERM && isLink)) return true;
    std::fprintf(stderr, "xattr: %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
}

// The folders still to be worked through, shared by the threads that take them one by one.
class Walk {
public:
    Walk(fs::path root, std::string name) : root_(std::move(root)), name_(std::move(name)) { pending_.push_back(root_); }

    // Takes folders until none is left and no thread may find another.
    void work() {
        for (;;) {
            fs::path folder;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return !pending_.empty() || busy_ == 0; });
                if (pending_.empty()) return;
                folder = std::move(pending_.back());
                pending_.pop_back();
                ++busy_;
            }
            std::vector<fs::path> found;
            const bool ok = removeBelow(folder, found);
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
    // Removes the attribute from the folder's items; its real folders (not links) go to `found`.
    bool removeBelow(const fs::path& folder, std::vector<fs::path>& found) {
        const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(folder.c_str()), ::closedir);
        if (!listing) return listingFailed();
        bool ok = true;
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(listing.get());
            if (entry == nullptr) return errno == 0 ? ok : listingFailed();
            const std::string_view itemName = entry->d_name;
            if (itemName == "." || itemName == "..") continue;
            auto path = folder / itemName;
            auto type = entry->d_type;
            if (type == DT_UNKNOWN) {
                struct stat info {};
                if (::lstat(path.c_str(), &info) == 0) type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISLNK(info.st_mode) ? DT_LNK : DT_REG;
            }
            ok = removeFrom(path, name_, type == DT_LNK) && ok;
            if (type == DT_DIR) found.push_back(std::move(path));
        }
    }
    bool listingFailed() const {
        std::fprintf(stderr, "xattr: %s: %s\n", root_.c_str(), std::strerror(errno));
        return false;
    }

    const fs::path root_;
    const std::string name_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<fs::path> pending_;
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
    bool ok = removeFrom(root, name, fs::is_symlink(status));
    if (fs::is_directory(status)) {
        Walk walk(root, name);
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
