/*
 * Builds the errors that file operations report and checks whether a folder suits the work ahead.
 * throwFileError turns errno into a system_error, while the two require functions return when they
 * find no objection and throw a readable failure otherwise.
 */
#include "talvermin/system/file_error.hpp"

#include <cerrno>
#include <system_error>

#include "talvermin/platform/files.hpp"
#include "talvermin/text/text.hpp"

namespace talvermin {

// Takes its reason from errno, so nothing that may change errno can come between the failed call
// and this one.
void throwFileError(const char* operation, const std::filesystem::path& path) {
    throw std::system_error(errno, std::generic_category(),
                            std::string("Could not ") + operation + " \"" + path.string() + "\"");
}

namespace {

std::string spaceMessage(const std::filesystem::path& folder, std::uintmax_t needed, std::uintmax_t available) {
    const auto [neededText, availableText] =
        text::sizeTextsApart(static_cast<std::int64_t>(needed), static_cast<std::int64_t>(available));
    return "Not enough free space in " + folder.string() + ": " + neededText + " needed, " + availableText + " available.";
}

} // namespace

NotEnoughSpaceError::NotEnoughSpaceError(const std::filesystem::path& folder, std::uintmax_t needed,
                                         std::uintmax_t available)
    : Failure(spaceMessage(folder, needed, available)), folder_(folder), needed_(needed), available_(available) {}

void requireFileSystemForApplications(const std::filesystem::path& folder, const std::string& role) {
    const auto name = platform::fileSystemWithoutLinks(folder);
    if (!name) return;
    // The article follows the name: "an exFAT", but "a" before every other one.
    throw Failure(role + " " + folder.string() + " is on " + (*name == "exFAT" ? "an " : "a ") + *name +
                  " file system, which cannot hold the application's symbolic links and permissions; "
                  "choose a folder on another one.");
}

void requireFreeSpace(const std::filesystem::path& folder, std::uintmax_t needed) {
    std::error_code error;
    const auto space = std::filesystem::space(folder, error);
    // Space that cannot be determined, as for a folder that does not exist, is no objection.
    if (error) return;
    // Compares what an unprivileged user may fill, without the blocks reserved for root; an exact
    // fit passes.
    if (space.available < needed) throw NotEnoughSpaceError(folder, needed, space.available);
}

} // namespace talvermin
