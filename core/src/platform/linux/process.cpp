// Processes on Linux: pidfds, fork and exec with a clean signal state, /proc.
#include "talvermin/platform/process.hpp"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;

namespace talvermin::platform {

Pipe::Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    read.reset(fds[0]);
    write.reset(fds[1]);
}

ProcessHandle ProcessHandle::open(pid_t pid) {
    return ProcessHandle(FileDescriptor(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))));
}

void ProcessHandle::signal(int number) const {
    if (fd_) ::syscall(SYS_pidfd_send_signal, fd_.get(), number, nullptr, 0);
}

bool ProcessHandle::hasExited() const {
    if (!fd_) return true;
    pollfd entry{fd_.get(), POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0; // a pidfd becomes readable when its process exits
}

namespace {

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void becomeChild(const SpawnRequest& request, char* const* argv, pid_t parent, int devNull, int report) {
    auto fail = [report](int error) {
        while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {
        }
        ::_exit(127);
    };
    if (request.dieWithInstaller) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
        if (::getppid() != parent) ::_exit(127); // the installer is already gone
    }
    if (request.detach == SpawnRequest::Detach::session ? ::setsid() < 0 : ::setpgid(0, 0) != 0) fail(errno);
    const int sources[3] = {request.standardInput, request.standardOutput, request.standardError};
    for (int target = 0; target < 3; ++target) {
        const int source = sources[target] >= 0 ? sources[target] : devNull;
        if (source == target ? ::fcntl(target, F_SETFD, 0) != 0 : ::dup2(source, target) < 0) fail(errno);
    }
    if (!request.workingDirectory.empty() && ::chdir(request.workingDirectory.c_str()) != 0) fail(errno);
    // Dispositions first, then the mask: a signal that slips in between gets its default effect.
    // Through the kernel itself: the C library refuses the signals it keeps for its own use,
    // which an ignoring parent would otherwise pass on too.
    struct KernelSigaction {
        void (*handler)(int);
        unsigned long flags;
        void (*restorer)();
        unsigned long mask;
    } byDefault{SIG_DFL, 0, nullptr, 0};
    for (int number = 1; number < NSIG; ++number) {
        if (number != SIGKILL && number != SIGSTOP) ::syscall(SYS_rt_sigaction, number, &byDefault, nullptr, sizeof(unsigned long));
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(request.executable.c_str(), argv, environ);
    fail(errno);
    ::_exit(127);
}

} // namespace

SpawnedProcess spawnProcess(const SpawnRequest& request) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(request.executable.c_str()));
    for (const auto& argument : request.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    FileDescriptor devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devNull) throw std::system_error(errno, std::generic_category(), "Could not open /dev/null");
    // The exec failure's errno comes back through this pipe; a successful exec closes it.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    FileDescriptor reportRead(fds[0]), reportWrite(fds[1]);

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::system_error(errno, std::generic_category(), "Could not launch \"" + request.executable + "\"");
    if (pid == 0) becomeChild(request, argv.data(), parent, devNull.get(), reportWrite.get());

    reportWrite.reset();
    int childError = 0;
    ssize_t got = 0;
    while ((got = ::read(reportRead.get(), &childError, sizeof childError)) < 0 && errno == EINTR) {
    }
    if (got == sizeof childError) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        throw std::system_error(childError, std::generic_category(),
                                "Could not launch \"" + request.executable + "\"");
    }
    return {pid, ProcessHandle::open(pid)};
}

std::vector<ProcessEntry> processesOfCurrentUser(const std::function<bool(const fs::path&)>& wanted) {
    std::vector<ProcessEntry> processes;
    const uid_t me = ::getuid();
    const pid_t self = ::getpid();
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const auto name = entry.path().filename().string();
        pid_t pid = 0;
        const auto parsed = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (parsed.ec != std::errc() || parsed.ptr != name.data() + name.size() || pid == self) continue;
        struct stat owner {};
        if (::stat(entry.path().c_str(), &owner) != 0 || owner.st_uid != me) continue;
        // Hold the process first, then look at it: a process ID reused in between is what we check.
        auto handle = ProcessHandle::open(pid);
        if (handle.hasExited()) continue;
        std::error_code linkError;
        auto executable = fs::read_symlink(entry.path() / "exe", linkError);
        if (!linkError && wanted(executable)) processes.push_back({pid, std::move(handle), std::move(executable)});
    }
    return processes;
}

fs::path currentExecutablePath() {
    std::error_code error;
    auto path = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : path;
}

} // namespace talvermin::platform
