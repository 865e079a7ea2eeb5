#include "talvermin/system/process.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

#include "talvermin/system/file_descriptor.hpp"

extern char** environ;

namespace talvermin {
namespace {

struct Pipe {
    FileDescriptor read, write;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
        read.reset(fds[0]);
        write.reset(fds[1]);
    }
};

class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

} // namespace

CollectedProcess runAndCollect(const std::string& executable, const std::vector<std::string>& arguments,
                               std::stop_token stop, bool discardStdout) {
    Pipe out, err;
    SpawnActions actions;
    if (discardStdout) {
        posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    } else {
        posix_spawn_file_actions_adddup2(actions.get(), out.write.get(), STDOUT_FILENO);
    }
    posix_spawn_file_actions_adddup2(actions.get(), err.write.get(), STDERR_FILENO);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(executable.c_str()));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    // A process group of its own: a Ctrl-C at the terminal is the installer's to handle (it
    // ends the tool through the stop request), not a signal that kills the tool behind its back.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = 0;
    const int spawnError = ::posix_spawn(&pid, executable.c_str(), actions.get(), &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (spawnError != 0) {
        throw std::system_error(spawnError, std::generic_category(), "Could not launch \"" + executable + "\"");
    }
    out.write.reset();
    err.write.reset();

    // The pidfd lets the stop request kill the child without ever hitting a reused PID.
    FileDescriptor pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    std::stop_callback onStop(stop, [&pidfd] {
        if (pidfd) ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
    });
    if (stop.stop_requested() && !pidfd) ::kill(pid, SIGKILL); // not reaped yet: still ours

    CollectedProcess result;
    std::array<pollfd, 2> fds{pollfd{discardStdout ? -1 : out.read.get(), POLLIN, 0}, pollfd{err.read.get(), POLLIN, 0}};
    std::array<std::string*, 2> sinks{&result.stdoutBytes, &result.stderrBytes};
    std::array<char, 65536> buffer;
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t count = ::read(fds[i].fd, buffer.data(), buffer.size());
            if (count > 0) sinks[i]->append(buffer.data(), static_cast<std::size_t>(count));
            else if (count == 0 || errno != EINTR) fds[i].fd = -1;
        }
    }

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.stopped = stop.stop_requested();
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.exitedWithZero = result.exitStatus == 0;
    return result;
}

} // namespace talvermin
