// Preloaded (LD_PRELOAD) into an installer under test, to put faults a test cannot own otherwise
// exactly where they belong:
//   TALVERMIN_SHIM_CLOCK_OFFSET_FILE=F  the wall clock (CLOCK_REALTIME, gettimeofday, time) is
//                                       moved by the whole seconds written in F, read at each call
//   TALVERMIN_SHIM_STALL_HOST=NAME      looking up NAME hangs for a minute, as a dead resolver does
//   TALVERMIN_SHIM_NO_FLOCK=1           flock fails with ENOLCK, as on NFS without its lock service
//   TALVERMIN_SHIM_NO_EXCHANGE=1        renameat2 cannot exchange (EINVAL), as on file systems
//                                       without RENAME_EXCHANGE
// Built without sanitizers, so that it can be loaded into any of the test's programs.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/syscall.h>
#include <sys/file.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

long clockOffsetSeconds() {
    const char* file = std::getenv("TALVERMIN_SHIM_CLOCK_OFFSET_FILE");
    if (file == nullptr) return 0;
    const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[32] = {};
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    return got > 0 ? std::strtol(text, nullptr, 10) : 0;
}

bool isWallClock(clockid_t clock) { return clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE; }

} // namespace

extern "C" {

int clock_gettime(clockid_t clock, struct timespec* time) noexcept {
    const long result = ::syscall(SYS_clock_gettime, clock, time);
    if (result == 0 && isWallClock(clock)) time->tv_sec += clockOffsetSeconds();
    return static_cast<int>(result);
}

int gettimeofday(struct timeval* time, void*) noexcept {
    struct timespec now {};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return -1;
    time->tv_sec = now.tv_sec;
    time->tv_usec = now.tv_nsec / 1000;
    return 0;
}

time_t time(time_t* out) noexcept {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    if (out != nullptr) *out = now.tv_sec;
    return now.tv_sec;
}

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** result) {
    const char* stalled = std::getenv("TALVERMIN_SHIM_STALL_HOST");
    if (stalled != nullptr && node != nullptr && std::strcmp(node, stalled) == 0) {
        ::sleep(60);
        return EAI_AGAIN;
    }
    using Real = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "getaddrinfo"));
    return real(node, service, hints, result);
}

int flock(int fd, int operation) noexcept {
    if (std::getenv("TALVERMIN_SHIM_NO_FLOCK") != nullptr) {
        errno = ENOLCK;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_flock, fd, operation));
}

int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned int flags) noexcept {
    if ((flags & RENAME_EXCHANGE) != 0 && std::getenv("TALVERMIN_SHIM_NO_EXCHANGE") != nullptr) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_renameat2, fromFolder, from, toFolder, to, flags));
}

} // extern "C"
