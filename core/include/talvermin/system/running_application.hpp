#pragma once
// A handle on a running instance of an application. It holds the process itself, not its
// process ID, so it can never signal a process that has since reused the instance's ID.

#include <sys/types.h>

#include "talvermin/platform/process.hpp"

namespace talvermin {

class RunningApplication {
public:
    // Opens a handle on `pid`; an invalid handle (isTerminated() true) if the process is gone.
    explicit RunningApplication(pid_t pid) : RunningApplication(pid, platform::ProcessHandle::open(pid)) {}
    RunningApplication(pid_t pid, platform::ProcessHandle handle, std::filesystem::path bundle = {})
        : pid_(pid), handle_(std::move(handle)), bundle_(std::move(bundle)) {}

    pid_t processIdentifier() const { return pid_; }
    // The application bundle it runs from, when known.
    const std::filesystem::path& bundlePath() const { return bundle_; }
    // Polite request: SIGTERM. Ignored when the process has gone.
    void terminate() const;
    // Forced request: SIGKILL.
    void forceTerminate() const;
    bool isTerminated() const { return handle_.hasExited(); }

private:
    pid_t pid_;
    platform::ProcessHandle handle_;
    std::filesystem::path bundle_;
};

} // namespace talvermin
