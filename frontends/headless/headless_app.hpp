#pragma once

#include <string>
#include <vector>

#include "talvermin/pipeline/install_session.hpp"
#include "talvermin/system/system_helper.hpp"

namespace talvermin::headless {

// The usage text of `talvermin-installer --help`.
std::string usage();

// Runs the installer without a window; returns the process's exit status. `pipelineOptions`
// are the run's settings (tests place waits through them); the command line decides the launch.
int run(const std::vector<std::string>& arguments, const SystemContext& context,
        PipelineOptions pipelineOptions = {});

} // namespace talvermin::headless
