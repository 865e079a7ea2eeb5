/*
 * Names the external tools' paths and collects the folders an install works with; current() works
 * these out anew at each call.
 */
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

namespace {

std::filesystem::path homeFolder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    // An unset or empty HOME falls through to the password database, looked up by the real user
    // ID, not the effective one.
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
