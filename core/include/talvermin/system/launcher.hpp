#pragma once

#include <filesystem>

namespace talvermin {

// Starts the bundle's Contents/MacOS/<CFBundleExecutable> in a new session, detached, with its
// standard streams on /dev/null and "/" as its folder. Returns once the start has succeeded;
// throws std::system_error (or a Failure for a bundle without a usable executable
// name) when it has failed.
void launchApplication(const std::filesystem::path& bundle);

} // namespace talvermin
