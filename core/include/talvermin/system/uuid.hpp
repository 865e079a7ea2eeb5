#pragma once

#include <string>
#include <string_view>

namespace talvermin {

// A random (version 4) UUID from the kernel's secure source, as 36 upper-case characters.
std::string randomUUIDString();

// Whether `text` is exactly such a UUID: five groups of 8, 4, 4, 4 and 12 upper-case hexadecimal
// digits joined by hyphens, with the version 4 and variant bits that randomUUIDString sets.
bool isRandomUUIDString(std::string_view text);

} // namespace talvermin
