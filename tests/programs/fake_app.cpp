// Stands in for the installed application: prints "ready" once its signal handling is set,
// then waits to be told to quit. With --ignore-term it ignores SIGTERM.
#include <csignal>
#include <cstring>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--ignore-term") == 0) std::signal(SIGTERM, SIG_IGN);
    ::write(STDOUT_FILENO, "ready\n", 6);
    for (;;) ::pause();
}
