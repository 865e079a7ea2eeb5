#pragma once

#include <string>
#include <vector>

#include "talvermin/system/system_helper.hpp"

namespace talvermin::headless {

// The usage text of `talvermin-installer --help`.
std::string usage();

// Runs the installer without a window; returns the process's exit status.
int run(const std::vector<std::string>& arguments, const SystemContext& context);

} // namespace talvermin::headless
