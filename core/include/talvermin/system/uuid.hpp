#pragma once

#include <string>

namespace talvermin {

// A random (version 4) UUID from the kernel's secure source, as 36 upper-case characters.
std::string randomUUIDString();

} // namespace talvermin
