#pragma once
// How tests and benchmarks start programs: a child process that is killed and reaped when it
// goes out of scope, with standard input on /dev/null and each output where the caller wants
// it. It uses neither GoogleTest nor the installer's code, so that the benchmarks build it too.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace talvermin::test {

// Where one of the child's output streams goes.
struct Sink {
    enum class Kind { inherited, pipe, file } kind = Kind::inherited;
    std::filesystem::path file = {}; // opened for writing, never created (/dev/null, /dev/full)

    static Sink inherited() { return {}; }
    // A pipe the test reads; standard output and standard error may share it.
    static Sink pipe() { return {Kind::pipe, {}}; }
    static Sink toFile(std::filesystem::path path) { return {Kind::file, std::move(path)}; }
    static Sink discarded() { return toFile("/dev/null"); }
};

struct TerminalSize {
    unsigned short columns, rows;
};

struct ChildOptions {
    // "NAME=value" entries, each in place of this process's variable of that name; the rest of
    // this process's environment is passed on as it is.
    std::vector<std::string> environment = {};
    Sink standardOutput = {};
    Sink standardError = {};
    // Under a pseudo-terminal of this size: standard input, output and error are all the
    // terminal, and what the child writes comes to the test through it.
    std::optional<TerminalSize> terminal = {};
};

struct Finished {
    int status = -1; // the exit status, or 128 + the signal that ended it, as a shell reports it
    int signal = 0;  // the signal that ended it; 0 when it exited
    std::string output; // what came through the pipe or the terminal
    std::chrono::steady_clock::duration took{}; // from the start to the end, on the monotonic clock
    double peakRssMiB = 0; // of the child and of the children it waited for

    bool exitedWithZero() const { return signal == 0 && status == 0; }
};

class ChildProcess {
public:
    // Starts `executable` (looked up in PATH when it has no slash) with `arguments`; throws
    // std::system_error when it cannot be started.
    ChildProcess(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                 const ChildOptions& options = {});
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ChildProcess& operator=(ChildProcess&&) = delete;
    // Kills the child if it is still running, and reaps it: no test leaves a process behind.
    ~ChildProcess();

    pid_t pid() const { return pid_; }

    // Reads the output until `text` appears (true), or until the output ends or `limit` passes
    // (false).
    bool waitFor(std::string_view text, std::chrono::steady_clock::duration limit = std::chrono::seconds(30));
    // What has been read so far.
    const std::string& output() const { return output_; }

    // The reader goes away, as `| head -3` does once it has its lines.
    void closeOutput();

    // Whether the child has not ended yet; one that has is reaped, and finish() reports it.
    bool running();
    // Waits until the child stops (SIGSTOP): true, or ends or `limit` passes: false (an end is
    // what finish() reports).
    bool waitUntilStopped(std::chrono::steady_clock::duration limit = std::chrono::seconds(60));

    // Reads the rest of the output and waits for the child to end; one still running after
    // `limit` is killed, and reported so.
    Finished finish(std::chrono::steady_clock::duration limit = std::chrono::minutes(10));

private:
    bool readSome(int timeoutMs);
    void ended(int waitStatus, const rusage& usage);

    pid_t pid_ = -1;
    int reader_ = -1; // the pipe's or the terminal's end that the test reads
    std::string output_;
    std::chrono::steady_clock::time_point start_;
    std::optional<Finished> finished_;
};

// Starts the program and collects what it does until it ends. A program that cannot be
// started ends with status 127, as in a shell, and says why in the output.
Finished runToEnd(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                  const ChildOptions& options = {});

} // namespace talvermin::test
