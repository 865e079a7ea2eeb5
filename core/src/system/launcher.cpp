#include "talvermin/system/launcher.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

#include "talvermin/system/bundle.hpp"

extern char** environ;

namespace talvermin {

void launchApplication(const std::filesystem::path& bundle) {
    const auto info = readInfoDictionary(bundle / "Contents" / "Info.plist");
    const auto found = info ? info->find("CFBundleExecutable") : InfoDictionary::const_iterator();
    // The name must stay inside Contents/MacOS.
    if (!info || found == info->end() || found->second.empty() || found->second == "." || found->second == ".." ||
        found->second.find('/') != std::string::npos) {
        throw std::runtime_error("The application at \"" + bundle.string() + "\" names no executable to launch.");
    }
    const std::string executable = (bundle / "Contents" / "MacOS" / found->second).string();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    }
    posix_spawn_file_actions_addchdir_np(&actions, "/");
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    char* argv[] = {const_cast<char*>(executable.c_str()), nullptr};
    pid_t pid = 0;
    const int error = ::posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::system_error(error, std::generic_category(), "Could not launch \"" + executable + "\"");
}

} // namespace talvermin
