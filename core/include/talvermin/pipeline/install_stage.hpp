#pragma once
// The four stages of an install, in order.

#include <optional>
#include <string_view>

namespace talvermin {

enum class InstallStage { check = 0, download = 1, verify = 2, install = 3 };

inline constexpr InstallStage allInstallStages[] = {InstallStage::check, InstallStage::download, InstallStage::verify,
                                                    InstallStage::install};

// "Check", "Download", "Verify", "Install".
std::string_view title(InstallStage stage);
// nullopt outside 0 to 3.
std::optional<InstallStage> installStageFromRawValue(int value);

} // namespace talvermin
