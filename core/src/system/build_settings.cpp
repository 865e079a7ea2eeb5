#include "talvermin/system/installer_configuration.hpp"

namespace talvermin {

const char* const defaultUpdatesBaseURL = TALVERMIN_DEFAULT_UPDATES_BASE_URL;

} // namespace talvermin
