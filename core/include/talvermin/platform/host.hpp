#pragma once
// What each system says about itself. Implemented once per system (src/platform/<system>/).

#include <string>

namespace talvermin::platform {

// The system's name and release, as a server's logs should read it: "Linux 6.1.0", "macOS 14.5".
std::string operatingSystemName();

} // namespace talvermin::platform
