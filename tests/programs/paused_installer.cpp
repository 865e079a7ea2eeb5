// The headless installer, stopping itself (SIGSTOP) when its run reaches the wait named by
// TALVERMIN_TEST_STOP_AT, so that a test can send signals that land exactly there.
#include <csignal>
#include <cstdlib>
#include <string>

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
    case RunWait::launch: return "launch";
    }
    return "";
}

} // namespace

int main(int argc, char** argv) {
    talvermin::PipelineOptions options;
    if (const char* target = std::getenv("TALVERMIN_TEST_STOP_AT"); target != nullptr && *target != '\0') {
        options.beforeWait = [stopAt = std::string(target)](RunWait wait) {
            if (stopAt == nameOf(wait)) ::raise(SIGSTOP);
        };
    }
    return talvermin::headless::run(std::vector<std::string>(argv, argv + argc),
                                    talvermin::headless::contextFromEnvironment(), options);
}
