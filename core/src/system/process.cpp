#include "talvermin/system/process.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

#include "talvermin/platform/process.hpp"
#include "talvermin/system/file_descriptor.hpp"

namespace talvermin {

CollectedProcess runAndCollect(const std::string& executable, const std::vector<std::string>& arguments,
                               std::stop_token stop, bool discardStdout) {
    platform::Pipe out, err;
    platform::SpawnRequest request;
    request.executable = executable;
    request.arguments = arguments;
    request.standardInput = ::fcntl(STDIN_FILENO, F_GETFD) >= 0 ? STDIN_FILENO : -1; // inherited, when open
    request.standardOutput = discardStdout ? -1 : out.write.get();
    request.standardError = err.write.get();
    // A process group of its own: a Ctrl-C at the terminal is the installer's to handle (it
    // ends the tool through the stop request), not a signal that kills the tool behind its back.
    request.detach = platform::SpawnRequest::Detach::processGroup;
    // A tool never outlives the installer, even one killed without warning.
    request.dieWithInstaller = true;
    const auto child = platform::spawnProcess(request);
    out.write.reset();
    err.write.reset();

    std::stop_callback onStop(stop, [&child] { child.handle.signal(SIGKILL); });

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
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.stopped = stop.stop_requested();
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.exitedWithZero = result.exitStatus == 0;
    return result;
}

} // namespace talvermin
