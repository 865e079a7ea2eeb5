// Stands in for the installed application: prints "ready" once its signal handling is set,
// then waits to be told to quit. With --ignore-term it ignores SIGTERM; with --record-term FILE
// it also creates FILE when a SIGTERM arrives (so a test knows the polite request came); with
// --save-on-term FILE SECONDS it creates FILE at a SIGTERM, takes SECONDS to save its work,
// creates FILE.saved and exits with status 0, as an application that closes properly does.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {
const char* recordFile = nullptr;
volatile std::sig_atomic_t termArrived = 0;

void touch(const char* path) {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
}

void recordTerm(int) {
    touch(recordFile);
    termArrived = 1;
}
} // namespace

int main(int argc, char** argv) {
    unsigned saveSeconds = 0;
    bool saves = false;
    if (argc > 1 && std::strcmp(argv[1], "--ignore-term") == 0) std::signal(SIGTERM, SIG_IGN);
    if (argc > 2 && std::strcmp(argv[1], "--record-term") == 0) {
        recordFile = argv[2];
        std::signal(SIGTERM, recordTerm);
    }
    if (argc > 3 && std::strcmp(argv[1], "--save-on-term") == 0) {
        recordFile = argv[2];
        saveSeconds = static_cast<unsigned>(std::atoi(argv[3]));
        saves = true;
        std::signal(SIGTERM, recordTerm);
    }
    ::write(STDOUT_FILENO, "ready\n", 6);
    for (;;) {
        ::pause();
        if (saves && termArrived) {
            for (unsigned left = saveSeconds; left > 0;) left = ::sleep(left);
            touch((std::string(recordFile) + ".saved").c_str());
            return 0;
        }
    }
}
