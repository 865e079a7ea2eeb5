// Where the helper programs are on this system: the project's own, in the installer bundle's
// Contents/Helpers (beside the executable in a build tree). On macOS they are the system's.
#include "talvermin/system/bundle.hpp"
#include "talvermin/system/system_helper.hpp"

namespace talvermin {

ToolPaths ToolPaths::forThisProgram() {
    if (const auto bundle = mainBundlePath()) return inFolder(*bundle / "Contents" / "Helpers");
    return inFolder(currentExecutablePath().parent_path());
}

} // namespace talvermin
