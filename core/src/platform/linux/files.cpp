// File operations on Linux: renameat2, copy_file_range, flock, openat2.
#include "talvermin/platform/files.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace talvermin::platform {

bool exchangeNames(const fs::path& first, const fs::path& second) {
    if (::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0) return true;
    // File systems without the exchange say so with EINVAL (or, rarely, ENOSYS/EOPNOTSUPP).
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) return false;
    throw std::system_error(errno, std::generic_category(), "Could not move \"" + first.string() + "\"");
}

FileDescriptor openBeneath(int at, const std::string& relative, int flags, mode_t mode) {
    flags |= O_NOFOLLOW | O_CLOEXEC;
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.mode = mode;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    const long opened = ::syscall(SYS_openat2, at, relative.c_str(), &how, sizeof how);
    // A kernel older than 5.6 or a filter that refuses the call (ENOSYS, EPERM), or a path too
    // long for one call: one name at a time, none of them followed if it is a link.
    if (opened >= 0 || (errno != ENOSYS && errno != EPERM && errno != ENAMETOOLONG)) {
        return FileDescriptor(static_cast<int>(opened));
    }
    // The folders on the way are only passed through (O_PATH): searching them is enough, as it is
    // for openat2.
    constexpr int passThrough = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    FileDescriptor folder(at == AT_FDCWD ? ::open(".", passThrough) : ::fcntl(at, F_DUPFD_CLOEXEC, 0));
    for (std::size_t from = 0; folder;) {
        const auto to = std::min(relative.find('/', from), relative.size());
        const auto name = relative.substr(from, to - from);
        if (name == "..") {
            errno = EXDEV; // as openat2 says of a path that leaves its folder
            return {};
        }
        if (to == relative.size()) return FileDescriptor(::openat(folder.get(), name.c_str(), flags, mode));
        FileDescriptor next(::openat(folder.get(), name.c_str(), passThrough));
        struct stat info {};
        if (!next && errno == ENOTDIR && ::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(info.st_mode)) {
            errno = ELOOP; // a link on the way, told as openat2 tells it
        }
        folder = std::move(next);
        from = to + 1;
    }
    return folder;
}

void copyContents(int from, int to, const fs::path& source) {
    auto fail = [&source](int error) {
        throw std::system_error(error, std::generic_category(), "Could not copy \"" + source.string() + "\"");
    };
    // In the kernel where it can (no data through user space); across some file systems it can't.
    for (;;) {
        const ssize_t copied = ::copy_file_range(from, nullptr, to, nullptr, std::size_t(1) << 30, 0);
        if (copied == 0) return;
        if (copied > 0) continue;
        if (errno == EINTR) continue;
        if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) break;
        fail(errno);
    }
    std::vector<char> buffer(std::size_t(1) << 20);
    for (;;) {
        const ssize_t got = ::read(from, buffer.data(), buffer.size());
        if (got == 0) return;
        if (got < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        for (ssize_t done = 0; done < got;) {
            const ssize_t written = ::write(to, buffer.data() + done, static_cast<std::size_t>(got - done));
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) fail(written < 0 ? errno : ENOSPC);
            done += written;
        }
    }
}

FolderLock::FolderLock(const fs::path& folder, std::stop_token stop, const std::function<void()>& onStop)
    : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (!fd_) throw std::system_error(errno, std::generic_category(), "Could not open \"" + folder.string() + "\"");
    // Another installer holds it only for its own swap; a stop request ends the wait at once.
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "Could not lock \"" + folder.string() + "\"");
        }
        wake.wait_for(lock, stop, std::chrono::milliseconds(20), [] { return false; });
        if (stop.stop_requested()) onStop();
    }
}

} // namespace talvermin::platform
