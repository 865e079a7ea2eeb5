#pragma once
// How the installer names itself to servers: some refuse requests that name no client.

#include <string>

namespace talvermin {

// The installer's own version, fixed when it is built.
extern const char* const installerVersion;

// "Talvermin-IDE-Installer/{installer version} ({system}; {arch})", the same for every request.
const std::string& installerUserAgent();

} // namespace talvermin
