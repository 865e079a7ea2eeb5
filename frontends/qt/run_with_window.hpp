#pragma once
// The installer's entry with a window.

#include "talvermin/pipeline/install_session.hpp"

namespace talvermin::qt {

// Loads the configuration (or shows the alert), opens the window and starts the first run.
// Returns the exit status.
int runWithWindow(int argc, char** argv, const SystemContext& context, PipelineOptions options = {});

} // namespace talvermin::qt
