#pragma once

namespace talvermin::test {

// Sanitizer builds run several times slower; time limits in tests scale with them.
#ifdef TALVERMIN_SANITIZED_BUILD
inline constexpr int slowBuildFactor = 5;
#else
inline constexpr int slowBuildFactor = 1;
#endif

} // namespace talvermin::test
