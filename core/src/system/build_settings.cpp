/*
 * Defines the default updates URL and the installer version from macros, as linkable constants.
 */
#include "talvermin/net/user_agent.hpp"
#include "talvermin/system/installer_configuration.hpp"

namespace talvermin {

const char* const defaultUpdatesBaseURL = TALVERMIN_DEFAULT_UPDATES_BASE_URL;
const char* const installerVersion = TALVERMIN_INSTALLER_VERSION;

} // namespace talvermin
