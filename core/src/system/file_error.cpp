#include "talvermin/system/file_error.hpp"

#include <cerrno>
#include <system_error>

namespace talvermin {

void throwFileError(const char* operation, const std::filesystem::path& path) {
    throw std::system_error(errno, std::generic_category(),
                            std::string("Could not ") + operation + " \"" + path.string() + "\"");
}

} // namespace talvermin
