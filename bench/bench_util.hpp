#pragma once
// Small helpers shared by the benchmark programs.

#include <algorithm>
#include <chrono>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "child_process.hpp"

namespace bench {

inline double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const auto n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

inline double peakRssMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

struct CommandRun {
    bool succeeded;
    double seconds;
    double peakRssMiB; // of the program and the children it waited for
};

// Runs a program (looked up in PATH) with its standard output, and standard error too when
// asked, discarded.
inline CommandRun runCommand(const std::vector<std::string>& argv, bool discardStderr = false) {
    using talvermin::test::Sink;
    const auto run = talvermin::test::runToEnd(
        argv[0], {argv.begin() + 1, argv.end()},
        {.standardOutput = Sink::discarded(), .standardError = discardStderr ? Sink::discarded() : Sink::inherited()});
    return {run.exitedWithZero(), std::chrono::duration<double>(run.took).count(), run.peakRssMiB};
}

// The wall time of a program with its output discarded, or -1 if it failed.
inline double timeCommand(const std::vector<std::string>& argv) {
    const auto run = runCommand(argv);
    return run.succeeded ? run.seconds : -1;
}

} // namespace bench
