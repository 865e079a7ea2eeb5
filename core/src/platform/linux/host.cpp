/*
 * Asks the system for its name and release, for the processor architecture and for random bytes.
 * The first two fall back to fixed answers when uname fails, while randomBytes throws, so its
 * caller does not go on with a partly filled buffer.
 */
#include "talvermin/platform/host.hpp"

#include <cerrno>
#include <string_view>
#include <sys/random.h>
#include <sys/utsname.h>
#include <system_error>

namespace talvermin::platform {

std::string operatingSystemName() {
    utsname name{};
    if (::uname(&name) != 0) return "Linux";
    // The release up to its first character that is not part of a version ("6.1.0-18-amd64": 6.1.0).
    std::string release = name.release;
    release = release.substr(0, release.find_first_not_of("0123456789."));
    return release.empty() ? std::string(name.sysname) : std::string(name.sysname) + " " + release;
}

std::string machineArchitecture() {
    utsname name{};
    if (::uname(&name) != 0) return "x64";
    const std::string_view machine = name.machine;
    // Both spellings of 64-bit ARM become one name; anything else, "riscv64" for example, is
    // reported as x64.
    return machine == "aarch64" || machine == "arm64" ? "arm64" : "x64";
}

void randomBytes(unsigned char* bytes, std::size_t size) {
    std::size_t filled = 0;
    while (filled < size) {
        const ssize_t count = ::getrandom(bytes + filled, size - filled, 0);
        if (count < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        // getrandom may return fewer bytes than asked for, so the next turn continues behind them.
        filled += static_cast<std::size_t>(count);
    }
}

} // namespace talvermin::platform
