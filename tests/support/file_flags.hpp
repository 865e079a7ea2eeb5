#pragma once
// Sets an inode flag (immutable, append-only) for the life of the guard. As root, permission
// bits do not stop writes; these flags do.

#include <filesystem>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <unistd.h>

namespace talvermin::test {

class FileFlagGuard {
public:
    static constexpr int immutable = FS_IMMUTABLE_FL;
    static constexpr int appendOnly = FS_APPEND_FL;

    FileFlagGuard(std::filesystem::path path, int flag) : path_(std::move(path)), flag_(flag) { change(true); }
    FileFlagGuard(const FileFlagGuard&) = delete;
    FileFlagGuard& operator=(const FileFlagGuard&) = delete;
    ~FileFlagGuard() {
        try {
            change(false);
        } catch (...) {
        }
    }

    // False where the file system keeps no such flags.
    static bool supported(const std::filesystem::path& folder) {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_CLOEXEC);
        int flags = 0;
        const bool ok = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (fd >= 0) ::close(fd);
        return ok && ::geteuid() == 0;
    }

private:
    void change(bool set) {
        const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        int flags = 0;
        if (fd < 0 || ::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
            if (fd >= 0) ::close(fd);
            throw std::runtime_error("cannot read flags of " + path_.string());
        }
        flags = set ? (flags | flag_) : (flags & ~flag_);
        const bool ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        ::close(fd);
        if (!ok) throw std::runtime_error("cannot set flags of " + path_.string());
    }

    std::filesystem::path path_;
    int flag_;
};

} // namespace talvermin::test
