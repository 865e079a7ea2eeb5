// File operations on Linux: renameat2, copy_file_range, flock, openat2.
#include "talvermin/platform/files.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <string_view>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

#include "talvermin/system/uuid.hpp"
#include "talvermin/text/text.hpp"

namespace fs = std::filesystem;

namespace talvermin::platform {

bool exchangeNames(const fs::path& first, const fs::path& second) {
    if (::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0) return true;
    // File systems without the exchange say so with EINVAL (or, rarely, ENOSYS/EOPNOTSUPP).
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) return false;
    throw std::system_error(errno, std::generic_category(), "Could not move \"" + first.string() + "\"");
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto count = ::write(fd, bytes.data(), bytes.size());
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return false;
        if (count == 0) {
            errno = EIO;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    return true;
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

std::optional<std::string> fileSystemWithoutLinks(const fs::path& folder) {
    struct statfs info {};
    if (::statfs(folder.c_str(), &info) != 0) return std::nullopt;
    constexpr decltype(info.f_type) exfat = 0x2011BAB0; // EXFAT_SUPER_MAGIC, newer than some headers
    if (info.f_type == MSDOS_SUPER_MAGIC) return "FAT";
    if (info.f_type == exfat) return "exFAT";
    return std::nullopt;
}

void syncFileSystem(const fs::path& item) {
    const FileDescriptor fd(::open(item.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd || ::syncfs(fd.get()) != 0) {
        throw std::system_error(errno, std::generic_category(), "Could not sync \"" + item.string() + "\"");
    }
}

void syncFolder(const fs::path& folder) {
    const FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Some file systems cannot sync a folder on its own (EINVAL): their entries go with the data.
    if (!fd || (::fsync(fd.get()) != 0 && errno != EINVAL)) {
        throw std::system_error(errno, std::generic_category(), "Could not sync \"" + folder.string() + "\"");
    }
}

LockAttempt tryLock(int fd) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return LockAttempt::heldElsewhere;
        if (errno == ENOLCK || errno == ENOSYS || errno == EOPNOTSUPP) return LockAttempt::unsupported;
        throw std::system_error(errno, std::generic_category(), "Could not lock");
    }
    return LockAttempt::acquired;
}

namespace {

std::string readSmallFile(const fs::path& path) {
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return {};
    char buffer[512];
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
}

// The 22nd field of /proc/PID/stat: when the process started, in clock ticks since boot.
std::string processStartTime(pid_t pid) {
    const auto stat = readSmallFile("/proc/" + std::to_string(pid) + "/stat");
    const auto afterName = stat.rfind(')');
    if (afterName == std::string::npos) return {};
    std::size_t at = afterName + 2; // field 3
    for (int field = 3; field < 22 && at != std::string::npos; ++field) {
        at = stat.find(' ', at);
        if (at != std::string::npos) ++at;
    }
    if (at == std::string::npos) return {};
    return stat.substr(at, stat.find(' ', at) - at);
}

std::string hostName() {
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

// Who holds a lock file: host, boot, process and its start, so that a process ID reused after
// the holder died is not taken for the holder.
std::string holderIdentity(pid_t pid) {
    return hostName() + " " + std::string(text::trimWhiteSpace(readSmallFile("/proc/sys/kernel/random/boot_id"))) + " " +
           std::to_string(pid) + " " + processStartTime(pid) + "\n";
}

// A holder on this machine is judged by its process; one on another machine cannot be, and is
// taken to be alive (a Cancel ends the wait).
bool holderIsGone(const std::string& identity) {
    char host[256] = {}, boot[64] = {};
    long pid = 0;
    if (std::sscanf(identity.c_str(), "%255s %63s %ld", host, boot, &pid) != 3) return true; // torn or foreign text
    if (host != hostName()) return false;
    return identity != holderIdentity(static_cast<pid_t>(pid));
}

// The lock file's text and inode; nothing when it is gone (ENOENT) or cannot be read, which
// the caller tells apart by errno.
std::optional<std::pair<std::string, ino_t>> readLockFile(const fs::path& path) {
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0) return std::nullopt;
    char buffer[512];
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    return std::pair{got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string(), info.st_ino};
}

// Leftovers of lock takers that were killed: drafts never linked, and stale locks taken aside.
void removeDeadDrafts(const fs::path& folder, const std::string& fallbackName) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        const auto name = entry.path().filename().string();
        if (!name.starts_with(fallbackName + ".")) continue;
        auto rest = std::string_view(name).substr(fallbackName.size() + 1);
        if (rest.starts_with("stale-")) rest.remove_prefix(6);
        if (!isRandomUUIDString(rest)) continue;
        const auto draft = readLockFile(entry.path());
        if (draft && !draft->first.empty() && holderIsGone(draft->first)) ::unlink(entry.path().c_str());
    }
}

} // namespace

FolderLock::FolderLock(const fs::path& folder, const std::string& fallbackName, std::stop_token stop,
                       const std::function<void()>& onStop)
    : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (!fd_) throw std::system_error(errno, std::generic_category(), "Could not open \"" + folder.string() + "\"");
    // Another installer holds it only for its own swap; a stop request ends the wait at once.
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    auto waitABit = [&] {
        wake.wait_for(lock, stop, std::chrono::milliseconds(20), [] { return false; });
        if (stop.stop_requested()) onStop();
    };
    for (;;) {
        LockAttempt attempt{};
        try {
            attempt = tryLock(fd_.get());
        } catch (const std::system_error& error) {
            throw std::system_error(error.code(), "Could not lock \"" + folder.string() + "\"");
        }
        if (attempt == LockAttempt::acquired) return;
        if (attempt == LockAttempt::unsupported) break;
        waitABit();
    }
    const auto lockFile = folder / fallbackName;
    const auto identity = holderIdentity(::getpid());
    // The lock file appears whole: it is written under a name of its own and then linked to the
    // lock's name, which fails while a lock exists (on NFS too). Where links cannot be made, it
    // is created exclusively and written in place.
    struct Draft {
        std::string path;
        ~Draft() { ::unlink(path.c_str()); }
    } draft{lockFile.string() + "." + randomUUIDString()};
    auto fail = [&folder](int error) {
        throw std::system_error(error, std::generic_category(), "Could not lock \"" + folder.string() + "\"");
    };
    // Creates `path` holding this process's name, readable by all (another user's installer
    // must be able to tell it is held); its inode, or 0 when the name exists.
    auto writeIdentity = [&](const std::string& path) -> ino_t {
        const FileDescriptor out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
        struct stat info {};
        if (!out) return 0;
        if (::fchmod(out.get(), 0644) != 0 || ::fstat(out.get(), &info) != 0 ||
            ::write(out.get(), identity.data(), identity.size()) != static_cast<ssize_t>(identity.size())) {
            const int failure = errno != 0 ? errno : ENOSPC;
            ::unlink(path.c_str());
            fail(failure);
        }
        return info.st_ino;
    };
    const ino_t draftInode = writeIdentity(draft.path);
    if (draftInode == 0) fail(errno);
    bool linksWork = true;
    // An empty lock file is one being written in place, or left by a holder killed while it
    // wrote: gone once it has stayed empty for a while by this installer's own clock.
    std::optional<std::pair<ino_t, std::chrono::steady_clock::time_point>> emptySince;
    for (;;) {
        if (linksWork) {
            if (::link(draft.path.c_str(), lockFile.c_str()) == 0) {
                lockInode_ = draftInode;
                break;
            }
            if (errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS || errno == EMLINK) linksWork = false;
            else if (errno != EEXIST) fail(errno);
        }
        if (!linksWork) {
            if (const ino_t inode = writeIdentity(lockFile); inode != 0) {
                lockInode_ = inode;
                break;
            }
            if (errno != EEXIST) fail(errno);
        }
        const auto held = readLockFile(lockFile);
        if (!held && errno == ENOENT) continue; // let go meanwhile
        bool gone = false;
        const auto now = std::chrono::steady_clock::now();
        if (held && held->first.empty()) {
            if (!emptySince || emptySince->first != held->second) emptySince.emplace(held->second, now);
            gone = now - emptySince->second > std::chrono::seconds(5);
        } else if (held) {
            gone = holderIsGone(held->first); // one that cannot be read is taken to be held
        }
        if (gone) {
            // Taken aside under a name of its own and checked there, so that a lock made
            // meanwhile by another taker goes back instead of being removed.
            const auto aside = lockFile.string() + ".stale-" + randomUUIDString();
            if (::rename(lockFile.c_str(), aside.c_str()) == 0) {
                const auto taken = readLockFile(aside);
                if (!taken || taken->second != held->second) {
                    [[maybe_unused]] const int restored = ::link(aside.c_str(), lockFile.c_str());
                }
                ::unlink(aside.c_str());
            }
            continue;
        }
        waitABit();
    }
    lockFile_ = lockFile;
    removeDeadDrafts(folder, fallbackName);
}

FolderLock::FolderLock(FolderLock&& other) noexcept
    : fd_(std::move(other.fd_)), lockFile_(std::exchange(other.lockFile_, {})), lockInode_(other.lockInode_) {}

FolderLock::~FolderLock() {
    if (lockFile_.empty()) return;
    // Only this holder's own lock file: never one another taker made meanwhile.
    struct stat info {};
    if (::lstat(lockFile_.c_str(), &info) == 0 && info.st_ino == lockInode_) ::unlink(lockFile_.c_str());
}

} // namespace talvermin::platform
