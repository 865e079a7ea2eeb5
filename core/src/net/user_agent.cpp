/*
 * Builds the text of installer version, operating system and hardware architecture on the first
 * call and returns that same string ever after.
 */
#include "talvermin/net/user_agent.hpp"

#include "talvermin/platform/host.hpp"
#include "talvermin/system/system_helper.hpp"

namespace talvermin {

const std::string& installerUserAgent() {
    static const std::string text = "Talvermin-IDE-Installer/" + std::string(installerVersion) + " (" +
                                    platform::operatingSystemName() + "; " + MacSystemHelper::detectHardwareArch() + ")";
    return text;
}

} // namespace talvermin
