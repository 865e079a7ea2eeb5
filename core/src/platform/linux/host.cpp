#include "talvermin/platform/host.hpp"

#include <sys/utsname.h>

namespace talvermin::platform {

std::string operatingSystemName() {
    utsname name{};
    if (::uname(&name) != 0) return "Linux";
    // The release up to its first character that is not part of a version ("6.1.0-18-amd64": 6.1.0).
    std::string release = name.release;
    release = release.substr(0, release.find_first_not_of("0123456789."));
    return release.empty() ? std::string(name.sysname) : std::string(name.sysname) + " " + release;
}

} // namespace talvermin::platform
