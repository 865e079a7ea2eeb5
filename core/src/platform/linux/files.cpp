// File operations on Linux: renameat2, copy_file_range, flock.
#include "talvermin/platform/files.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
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

FolderLock::FolderLock(const fs::path& folder) : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (!fd_) throw std::system_error(errno, std::generic_category(), "Could not open \"" + folder.string() + "\"");
    while (::flock(fd_.get(), LOCK_EX) != 0) {
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "Could not lock \"" + folder.string() + "\"");
    }
}

} // namespace talvermin::platform
