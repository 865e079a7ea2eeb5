/*
 * Closes the descriptor it holds, if any, before taking the new one.
 */
#include "talvermin/system/file_descriptor.hpp"

#include <unistd.h>

namespace talvermin {

void FileDescriptor::reset(int fd) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

} // namespace talvermin
