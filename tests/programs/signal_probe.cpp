// Reports how it was started: the SigBlk and SigIgn lines of its /proc/self/status (blocked and
// ignored signals), on standard output, or into the file TALVERMIN_SIGNAL_PROBE_OUT names.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

int main() {
    std::ifstream status("/proc/self/status");
    std::string report, line;
    while (std::getline(status, line)) {
        if (line.starts_with("SigBlk:") || line.starts_with("SigIgn:")) report += line + "\n";
    }
    if (const char* out = std::getenv("TALVERMIN_SIGNAL_PROBE_OUT"); out != nullptr && *out != '\0') {
        const std::string partial = std::string(out) + ".part";
        std::ofstream(partial) << report;
        std::rename(partial.c_str(), out); // whole or not at all
    } else {
        std::cout << report;
    }
    return 0;
}
