// Wall time of a whole headless install against a hand-made shell pipeline of stock tools on
// the same files, in alternating runs, and the peak RSS of the installer and of each helper it
// waits for (the largest of them). Usage (scripts/bench.sh install, scripts/bench.sh install-app):
//   install_bench ROUNDS APPS_DIR WORK_DIR [GOAL_RATIO] -- INSTALLER_COMMAND... -- SHELL_PIPELINE
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.hpp"

namespace fs = std::filesystem;

namespace {

bench::CommandRun runOnce(const std::vector<std::string>& command) {
    const auto run = bench::runCommand(command, true);
    if (!run.succeeded) {
        std::fprintf(stderr, "%s failed\n", command[0].c_str());
        std::exit(1);
    }
    return run;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: install_bench ROUNDS APPS_DIR WORK_DIR [GOAL_RATIO] -- INSTALLER... -- SHELL_PIPELINE\n");
        return 2;
    }
    const int rounds = std::atoi(argv[1]);
    const fs::path apps = argv[2], work = argv[3];
    int i = 4;
    const double goal = std::strcmp(argv[i], "--") != 0 ? std::atof(argv[i++]) : 1.0;
    std::vector<std::string> installer, pipeline;
    ++i;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) installer.push_back(argv[i]);
    for (++i; i < argc; ++i) pipeline.push_back(argv[i]);
    const std::vector<std::string> shell{"bash", "-c", pipeline.empty() ? "" : pipeline[0]};

    auto reset = [&] {
        fs::remove_all(apps);
        fs::remove_all(work);
        fs::create_directories(apps);
        fs::create_directories(work);
    };
    reset();
    runOnce(installer); // warm caches on both sides
    reset();
    runOnce(shell);
    std::vector<double> ours, theirs;
    double peak = 0;
    for (int round = 0; round < rounds; ++round) {
        reset();
        const auto run = runOnce(installer);
        ours.push_back(run.seconds);
        peak = std::max(peak, run.peakRssMiB);
        reset();
        theirs.push_back(runOnce(shell).seconds);
        std::printf("round %d: installer %.3f s (peak RSS %.1f MiB), shell pipeline %.3f s\n", round + 1, ours.back(),
                    run.peakRssMiB, theirs.back());
    }
    reset();
    const double ratio = bench::median(ours) / bench::median(theirs);
    std::printf("medians: installer %.3f s, shell pipeline %.3f s\n", bench::median(ours), bench::median(theirs));
    std::printf("time ratio %.3f (goal <= %.2g), peak RSS of installer and helpers %.1f MiB (goal <= 48)\n", ratio, goal,
                peak);
    return 0;
}
