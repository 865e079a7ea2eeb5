// Stands in for the installed application: prints "ready" once its signal handling is set,
// then waits to be told to quit. With --ignore-term it ignores SIGTERM; with --record-term FILE
// it also creates FILE when a SIGTERM arrives (so a test knows the polite request came).
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {
const char* recordFile = nullptr;

void recordTerm(int) {
    const int fd = ::open(recordFile, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
}
} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--ignore-term") == 0) std::signal(SIGTERM, SIG_IGN);
    if (argc > 2 && std::strcmp(argv[1], "--record-term") == 0) {
        recordFile = argv[2];
        std::signal(SIGTERM, recordTerm);
    }
    ::write(STDOUT_FILENO, "ready\n", 6);
    for (;;) ::pause();
}
