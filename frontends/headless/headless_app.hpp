#pragma once

#include <optional>
#include <string>
#include <vector>

#include "talvermin/pipeline/install_session.hpp"
#include "talvermin/system/system_helper.hpp"

namespace talvermin::headless {

// The machine's folders and tools, with the applications folders taken from
// TALVERMIN_APPLICATIONS_DIR / TALVERMIN_USER_APPLICATIONS_DIR and the running copies'
// bundle identifier from TALVERMIN_APPLICATION_IDENTIFIER when set (tests, demos).
SystemContext contextFromEnvironment();

// The usage text of `talvermin-installer --help`.
std::string usage();

// Why the command line cannot be run headless (an option that does not exist, a value that is
// missing or given apart), naming the nearest option there is; nothing when every argument is
// known. A mistyped option must not quietly install another channel than the one meant.
std::optional<std::string> refusedArgument(const std::vector<std::string>& arguments);

// Runs the installer without a window; returns the process's exit status. `pipelineOptions`
// are the run's settings (tests place waits through them); the command line decides the launch.
int run(const std::vector<std::string>& arguments, const SystemContext& context,
        PipelineOptions pipelineOptions = {});

} // namespace talvermin::headless
