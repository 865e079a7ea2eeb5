#include "talvermin/system/running_application.hpp"

#include <csignal>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace talvermin {

RunningApplication::RunningApplication(pid_t pid)
    : pid_(pid), pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}

void RunningApplication::signal(int number) const {
    if (pidfd_) ::syscall(SYS_pidfd_send_signal, pidfd_.get(), number, nullptr, 0);
}

void RunningApplication::terminate() const { signal(SIGTERM); }
void RunningApplication::forceTerminate() const { signal(SIGKILL); }

bool RunningApplication::isTerminated() const {
    if (!pidfd_) return true;
    pollfd entry{pidfd_.get(), POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0; // a pidfd becomes readable when its process exits
}

} // namespace talvermin
