#pragma once
// Starting a program by path with an argument vector and collecting its output.

#include <stop_token>
#include <string>
#include <vector>

namespace talvermin {

struct CollectedProcess {
    int exitStatus = -1;  // the exit code, or -1 when the program ended by a signal
    bool exitedWithZero = false;
    bool stopped = false; // killed because `stop` was requested
    std::string stdoutBytes;
    std::string stderrBytes;
};

// Starts the program (never through a shell), drains both pipes concurrently and reaps it.
// With `discardStdout`, standard output goes to /dev/null. Throws std::system_error when the
// program cannot be started. A stop request kills the program at once.
CollectedProcess runAndCollect(const std::string& executable, const std::vector<std::string>& arguments,
                               std::stop_token stop, bool discardStdout);

} // namespace talvermin
