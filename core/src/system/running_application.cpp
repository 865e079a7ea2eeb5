#include "talvermin/system/running_application.hpp"

#include <csignal>

namespace talvermin {

void RunningApplication::terminate() const { handle_.signal(SIGTERM); }
void RunningApplication::forceTerminate() const { handle_.signal(SIGKILL); }

} // namespace talvermin
