/*
 * Starts a program with its output on a pipe, a pseudo-terminal or a file, collects what it prints
 * and reaps it. The constructor spawns the child and keeps its pid and the reading end; waitFor
 * and finish then pull output through readSome into one growing buffer. Whichever of running,
 * waitUntilStopped or finish first sees the child end records the result through ended, since the
 * kernel reports an exit only once. Later calls rely on that record instead of waiting again.
 */
#include "child_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace fs = std::filesystem;

namespace talvermin::test {

namespace {

// This process's environment with `changes` in place of the variables they name (CI machines
// set SSL_CERT_FILE, say); of two changes to one variable, the later wins.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& changes) {
    std::vector<std::string> merged;
    for (char** e = environ; *e; ++e) merged.emplace_back(*e);
    for (const auto& entry : changes) {
        // Changes must have the form NAME=value. The name is compared with its '=' included, so
        // "PATH=/x" replaces PATH but leaves a variable such as PATH_EXTRA alone.
        const auto name = entry.substr(0, entry.find('=') + 1);
        std::erase_if(merged, [&](const std::string& v) { return v.starts_with(name); });
        merged.push_back(entry);
    }
    return merged;
}

// The pointers lead into the strings themselves, so `text` must outlive them and stay unchanged;
// the closing null marks the end for spawn.
std::vector<char*> pointersTo(std::vector<std::string>& text) {
    std::vector<char*> pointers;
    for (auto& t : text) pointers.push_back(t.data());
    pointers.push_back(nullptr);
    return pointers;
}

// The terminal's side that the test reads; `name` gets the child's side.
int openTerminal(TerminalSize size, std::string& name) {
    // O_NOCTTY keeps the test from taking this as its own controlling terminal, and O_CLOEXEC
    // keeps this side out of the programs it starts.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char slave[128] = {};
    winsize window{};
    window.ws_col = size.columns;
    window.ws_row = size.rows;
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, slave, sizeof slave) != 0 ||
        ::ioctl(master, TIOCSWINSZ, &window) != 0) {
        // Saved first because close may overwrite errno.
        const int error = errno;
        if (master >= 0) ::close(master);
        throw std::system_error(error, std::generic_category(), "cannot open a pseudo-terminal");
    }
    name = slave;
    return master;
}

// Spawn's file actions and attributes, released at scope exit.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
};

} // namespace

ChildProcess::ChildProcess(const fs::path& executable, const std::vector<std::string>& arguments,
                           const ChildOptions& options) {
    std::vector<std::string> argumentText{executable.string()};
    argumentText.insert(argumentText.end(), arguments.begin(), arguments.end());
    auto environmentText = mergedEnvironment(options.environment);
    auto argv = pointersTo(argumentText), envp = pointersTo(environmentText);

    SpawnSetup setup;
    int writer = -1;
    if (options.terminal) {
        std::string terminal;
        reader_ = openTerminal(*options.terminal, terminal);
        // A session of its own whose controlling terminal is this one, as forkpty() makes: the
        // session's leader opening a terminal takes it as its controlling terminal.
        posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSID);
        posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, terminal.c_str(), O_RDWR, 0);
        posix_spawn_file_actions_adddup2(&setup.actions, STDIN_FILENO, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&setup.actions, STDIN_FILENO, STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        // Both streams share one pipe, so the test reads them merged, in the order they were
        // written.
        if (options.standardOutput.kind == Sink::Kind::pipe || options.standardError.kind == Sink::Kind::pipe) {
            int fds[2];
            if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
            reader_ = fds[0];
            writer = fds[1];
        }
        for (const auto& [fd, sink] : {std::pair{STDOUT_FILENO, &options.standardOutput},
                                       std::pair{STDERR_FILENO, &options.standardError}}) {
            // The copy made by dup2 lacks the close-on-exec flag, so it survives into the child
            // while the original pipe ends close there.
            if (sink->kind == Sink::Kind::pipe) posix_spawn_file_actions_adddup2(&setup.actions, writer, fd);
            if (sink->kind == Sink::Kind::file) {
                // No O_CREAT or O_TRUNC: the file must already exist, and writing starts over its
                // old content.
                posix_spawn_file_actions_addopen(&setup.actions, fd, sink->file.c_str(), O_WRONLY, 0);
            }
        }
    }
    start_ = std::chrono::steady_clock::now();
    const int started = ::posix_spawnp(&pid_, argv[0], &setup.actions, &setup.attributes, argv.data(), envp.data());
    // While the test itself held a writing end, reading would never reach the end of the output.
    if (writer >= 0) ::close(writer);
    if (started != 0) {
        pid_ = -1;
        // A constructor that throws gets no destructor call, so the reader is closed here.
        // posix_spawnp returns its error code instead of setting errno.
        closeOutput();
        throw std::system_error(started, std::generic_category(), "cannot start " + executable.string());
    }
}

// The source is left with -1 for both pid and descriptor, so its destructor neither kills the
// child nor closes the reader.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), reader_(std::exchange(other.reader_, -1)), output_(std::move(other.output_)),
      start_(other.start_), finished_(std::move(other.finished_)) {}

ChildProcess::~ChildProcess() {
    // Once the child has been reaped its pid may belong to another process, so only an unfinished
    // one is killed. The wait that follows keeps it from staying a zombie.
    if (pid_ > 0 && !finished_) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    closeOutput();
}

void ChildProcess::closeOutput() {
    if (reader_ >= 0) ::close(reader_);
    reader_ = -1;
}

// Searches everything collected so far, so text that arrived earlier matches at once and text
// split between two reads is still found. Returns false at the limit or when the output ends
// first.
bool ChildProcess::waitFor(std::string_view text, std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (output_.find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline || !readSome(100)) return false;
    }
    return true;
}

// True means that reading may go on, not that something arrived: a timeout or an interrupted call
// also gives true. False means that there is no more output to read.
bool ChildProcess::readSome(int timeoutMs) {
    if (reader_ < 0) return false;
    pollfd entry{reader_, POLLIN, 0};
    if (::poll(&entry, 1, timeoutMs) <= 0) return true; // nothing yet
    char buffer[4096];
    const ssize_t count = ::read(reader_, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) return true;
    // The end: every writer has closed the pipe, or the terminal's other side has closed (EIO).
    if (count <= 0) {
        closeOutput();
        return false;
    }
    output_.append(buffer, static_cast<std::size_t>(count));
    return true;
}

void ChildProcess::ended(int waitStatus, const rusage& usage) {
    Finished result;
    result.signal = WIFSIGNALED(waitStatus) ? WTERMSIG(waitStatus) : 0;
    // Follows the shell's convention for a death by signal: SIGKILL, number 9, gives 137.
    result.status = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + result.signal;
    result.took = std::chrono::steady_clock::now() - start_;
    // Linux reports ru_maxrss in KiB.
    result.peakRssMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
    finished_ = std::move(result);
}

bool ChildProcess::running() {
    if (finished_ || pid_ <= 0) return false;
    int status = 0;
    rusage usage{};
    const pid_t got = ::wait4(pid_, &status, WNOHANG, &usage);
    // Zero means no exit to report yet; a stopped child counts as running too.
    if (got == 0) return true;
    if (got == pid_) ended(status, usage);
    return false;
}

// Polls every 5 ms for a stop, checking at least once even with a zero limit. A reported stop is
// consumed, so another call waits for a new one. If the child ends instead, its result is kept for
// finish().
bool ChildProcess::waitUntilStopped(std::chrono::steady_clock::duration limit) {
    if (finished_ || pid_ <= 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        rusage usage{};
        const pid_t got = ::wait4(pid_, &status, WUNTRACED | WNOHANG, &usage);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == pid_) {
            if (WIFSTOPPED(status)) return true;
            ended(status, usage);
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

Finished ChildProcess::finish(std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Output is drained before waiting, because a child blocked on a full pipe would never exit.
    // This can last until the limit if a descendant keeps the pipe open after the child has gone.
    while (std::chrono::steady_clock::now() < deadline && readSome(1000)) {
    }
    bool killed = false;
    // Skipped when running() or waitUntilStopped() has already reaped the child. After a kill the
    // loop goes on until the death is collected, so the result shows SIGKILL.
    while (!finished_ && pid_ > 0) {
        int status = 0;
        rusage usage{};
        const pid_t got = ::wait4(pid_, &status, WNOHANG, &usage);
        if (got == pid_) {
            ended(status, usage);
            break;
        }
        if (got < 0 && errno != EINTR) break; // not ours to reap: its end is unknown, and reported as no exit at all
        if (!killed && std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL); // a child that outlives its limit fails the test instead of hanging it
            killed = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    auto result = finished_.value_or(Finished{});
    result.output = output_;
    return result;
}

Finished runToEnd(const fs::path& executable, const std::vector<std::string>& arguments, const ChildOptions& options) {
    try {
        return ChildProcess(executable, arguments, options).finish();
    } catch (const std::system_error& error) {
        Finished failed;
        // A failed start becomes an ordinary result with status 127, as a shell reports a command
        // it cannot find, and the reason as its output.
        failed.status = 127;
        failed.output = error.what();
        return failed;
    }
}

} // namespace talvermin::test
