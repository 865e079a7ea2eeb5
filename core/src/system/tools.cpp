#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

#include "talvermin/system/bundle.hpp"
#include "talvermin/system/system_helper.hpp"

namespace talvermin {

ToolPaths ToolPaths::inFolder(const std::filesystem::path& folder) {
    return {(folder / "ditto").string(), (folder / "codesign").string(), (folder / "spctl").string(),
            (folder / "xattr").string()};
}

ToolPaths ToolPaths::forThisProgram() {
#ifdef __APPLE__
    return {"/usr/bin/ditto", "/usr/bin/codesign", "/usr/sbin/spctl", "/usr/bin/xattr"};
#else
    if (const auto bundle = mainBundlePath()) return inFolder(*bundle / "Contents" / "Helpers");
    return inFolder(currentExecutablePath().parent_path());
#endif
}

namespace {

std::filesystem::path homeFolder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
        return entry->pw_dir;
    }
    return "/";
}

} // namespace

SystemContext SystemContext::current() {
    return {ToolPaths::forThisProgram(), "/Applications", homeFolder() / "Applications", mainBundlePath()};
}

} // namespace talvermin
