// The headless installer, stopping itself (SIGSTOP) when its run reaches the wait named by
// TALVERMIN_TEST_STOP_AT, so that a test can send signals that land exactly there.
// With TALVERMIN_TEST_PAUSE_MS it sleeps that long there instead, on the thread that reached it,
// as a slow disk or network would hold it; TALVERMIN_TEST_REACHED names a file it creates first. TALVERMIN_TEST_TERMINATE_TIMEOUT sets the seconds a
// running copy is given to quit politely.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "headless_app.hpp"

using talvermin::RunWait;

namespace {

const char* nameOf(RunWait wait) {
    switch (wait) {
    case RunWait::manifest: return "manifest";
    case RunWait::download: return "download";
    case RunWait::transferStart: return "transferStart";
    case RunWait::question: return "question";
    case RunWait::politeClose: return "politeClose";
    case RunWait::swap: return "swap";
    case RunWait::finish: return "finish";
    case RunWait::launch: return "launch";
    case RunWait::cleanup: return "cleanup";
    }
    return "";
}

} // namespace

int main(int argc, char** argv) {
    talvermin::PipelineOptions options;
    if (const char* target = std::getenv("TALVERMIN_TEST_STOP_AT"); target != nullptr && *target != '\0') {
        const char* pause = std::getenv("TALVERMIN_TEST_PAUSE_MS");
        const char* reached = std::getenv("TALVERMIN_TEST_REACHED");
        options.beforeWait = [stopAt = std::string(target), pauseMs = pause != nullptr ? std::atoi(pause) : 0,
                              reachedFile = std::string(reached != nullptr ? reached : "")](RunWait wait) {
            if (stopAt != nameOf(wait)) return;
            if (std::FILE* file = reachedFile.empty() ? nullptr : std::fopen(reachedFile.c_str(), "w")) std::fclose(file);
            if (pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
            else ::raise(SIGSTOP);
        };
    }
    if (const char* seconds = std::getenv("TALVERMIN_TEST_TERMINATE_TIMEOUT"); seconds != nullptr && *seconds != '\0') {
        options.terminateTimeoutSeconds = std::atof(seconds);
    }
    return talvermin::headless::run(std::vector<std::string>(argv, argv + argc),
                                    talvermin::headless::contextFromEnvironment(), options);
}
