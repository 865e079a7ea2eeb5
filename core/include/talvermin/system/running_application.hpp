#pragma once
// A handle on a running instance of an application. It holds a pidfd, so it can never signal
// a process that has since reused the instance's process ID.

#include <sys/types.h>

#include "talvermin/system/file_descriptor.hpp"

namespace talvermin {

class RunningApplication {
public:
    // Opens a handle on `pid`; an invalid handle (isTerminated() true) if the process is gone.
    explicit RunningApplication(pid_t pid);

    pid_t processIdentifier() const { return pid_; }
    // Polite request: SIGTERM. Ignored when the process has gone.
    void terminate() const;
    // Forced request: SIGKILL.
    void forceTerminate() const;
    bool isTerminated() const;

private:
    void signal(int number) const;

    pid_t pid_;
    FileDescriptor pidfd_;
};

} // namespace talvermin
