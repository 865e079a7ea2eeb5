#pragma once
// What each system says about itself, and gives. Implemented once per system
// (src/platform/<system>/). Calls that POSIX gives every system alike (open, rename, flock, poll,
// ioctl) stay where they are used; a call one system alone has, or answers its own way, is here.

#include <cstddef>
#include <string>

namespace talvermin::platform {

// The system's name and release, as a server's logs should read it: "Linux 6.1.0", "macOS 14.5".
std::string operatingSystemName();

// The processor this system runs on, as the installer names it: "arm64", else "x64".
std::string machineArchitecture();

// Fills `size` bytes at `bytes` from the system's cryptographically secure source. Throws
// std::system_error when it cannot.
void randomBytes(unsigned char* bytes, std::size_t size);

} // namespace talvermin::platform
