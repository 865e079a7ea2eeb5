#pragma once
// Processes: starting a program with a clean slate, holding a process so that a reused process
// ID is never touched, and listing the current user's processes. Implemented once per system
// (src/platform/<system>/).

#include <filesystem>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "talvermin/system/file_descriptor.hpp"

namespace talvermin::platform {

// A handle on one process that stays bound to it after it has exited, even if its process ID
// is reused. An invalid handle behaves as a process that has exited.
class ProcessHandle {
public:
    ProcessHandle() = default;
    // Opens a handle on `pid`; invalid when there is no such process.
    static ProcessHandle open(pid_t pid);

    bool valid() const { return static_cast<bool>(fd_); }
    // Sends `signal` unless the process has exited. Never reaches another process.
    void signal(int number) const;
    bool hasExited() const;

private:
    explicit ProcessHandle(FileDescriptor fd) : fd_(std::move(fd)) {}
    FileDescriptor fd_;
};

// Both ends of a pipe, closed on exec. Throws std::system_error when it cannot be made.
struct Pipe {
    FileDescriptor read, write;
    Pipe();
};

struct SpawnRequest {
    std::string executable;             // started directly, never through a shell
    std::vector<std::string> arguments; // after argv[0], which is `executable`
    // Descriptors for the child's standard streams; -1 means /dev/null.
    int standardInput = -1;
    int standardOutput = -1;
    int standardError = -1;
    std::filesystem::path workingDirectory; // empty: the installer's
    // A process group of its own (terminal signals are the installer's to handle), or a new
    // session (a program that outlives the installer, detached from its terminal).
    enum class Detach { processGroup, session } detach = Detach::processGroup;
    // Killed when the installer ends, however it ends: for helper programs, never for the
    // launched application. (The thread that starts the child must outlive it.)
    bool dieWithInstaller = false;
};

struct SpawnedProcess {
    pid_t pid = -1;
    ProcessHandle handle;
};

// Starts the program. Every child starts with an empty signal mask and the default action for
// every signal, whatever the installer blocks or ignores itself. Returns once the program runs;
// throws std::system_error with the system's reason when it could not be started.
SpawnedProcess spawnProcess(const SpawnRequest& request);

struct ProcessEntry {
    pid_t pid = -1;
    ProcessHandle handle;             // taken before `executable` was read
    std::filesystem::path executable; // empty when it cannot be read
};

// The processes of the current user, other than this one, whose executable `wanted` accepts.
// Each is held before its executable is read, and only the ones kept stay held.
std::vector<ProcessEntry> processesOfCurrentUser(const std::function<bool(const std::filesystem::path&)>& wanted);

// This program's own executable, or an empty path when the system cannot tell.
std::filesystem::path currentExecutablePath();

} // namespace talvermin::platform
