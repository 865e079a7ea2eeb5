// Choosing the applications folder and swapping the new bundle into it.
#include <unistd.h>

#include "talvermin/system/file_error.hpp"
#include "talvermin/system/system_helper.hpp"
#include "talvermin/system/uuid.hpp"

namespace fs = std::filesystem;

namespace talvermin::MacSystemHelper {
namespace {

bool isWritable(const fs::path& path) { return ::access(path.c_str(), W_OK) == 0; }

// A rename; across file systems, a copy into a hidden name beside the target, renamed into
// place, then the source removed. After a failure the source is still where it was.
void moveItem(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) == 0) return;
    if (errno != EXDEV) throwFileError("move", from);
    const auto staging = to.parent_path() / ("." + to.filename().string() + ".incoming-" + randomUUIDString());
    std::error_code error;
    fs::copy(from, staging, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
    if (error || ::rename(staging.c_str(), to.c_str()) != 0) {
        const int failure = error ? error.value() : errno;
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        errno = failure;
        throwFileError("move", from);
    }
    fs::remove_all(from, error); // the item is in place; a leftover source goes with the working folder
}

} // namespace

fs::path chooseInstallDirectory(const SystemContext& context) {
    const auto& system = context.systemApplicationsFolder;
    const auto existing = system / targetAppName;
    std::error_code error;
    const bool systemWritable = isWritable(system);
    if (fs::exists(fs::symlink_status(existing, error))) {
        return systemWritable && isWritable(existing) ? system : context.userApplicationsFolder;
    }
    return systemWritable ? system : context.userApplicationsFolder;
}

fs::path installAppAtomically(const fs::path& sourceAppURL, const SystemContext& context) {
    const auto folder = chooseInstallDirectory(context);
    fs::create_directories(folder);
    const auto destination = folder / targetAppName;
    const auto backup = folder / (std::string(targetAppName) + ".prev." + randomUUIDString());

    std::error_code error;
    const bool hadOldCopy = fs::exists(fs::symlink_status(destination, error));
    if (hadOldCopy) moveItem(destination, backup);
    try {
        moveItem(sourceAppURL, destination);
    } catch (...) {
        if (hadOldCopy) ::rename(backup.c_str(), destination.c_str());
        throw;
    }
    if (hadOldCopy) fs::remove_all(backup, error);

    try {
        runProcess(context.tools.xattr, {"-dr", "com.apple.quarantine", destination.string()});
    } catch (const std::exception&) {
        // The quarantine mark is cosmetic here; the install has succeeded.
    }
    return destination;
}

} // namespace talvermin::MacSystemHelper
