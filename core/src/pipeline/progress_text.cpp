/*
 * Turns byte counts into the texts and bar fraction of a download; without a known total, update
 * gives a bare count.
 */
#include "talvermin/pipeline/progress_text.hpp"

#include <cmath>
#include <cstdio>

namespace talvermin::progress {

std::string megabyteText(std::int64_t bytes) {
    char text[64];
    // The factor is 1/1048576, so 1572864 bytes read "1.5 MB".
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) * 9.5367431640625e-7);
    return text;
}

std::int64_t totalFor(std::int64_t expected, std::optional<std::int64_t> manifestSize) {
    if (expected > 0) return expected;
    return manifestSize.value_or(0);
}

double fraction(std::int64_t written, std::int64_t total) {
    // With a total of 0, 0/0 gives NaN and becomes 0 below, while 5/0 gives infinity and is capped
    // at 1.
    const double value = static_cast<double>(written) / static_cast<double>(total);
    if (std::isnan(value) || value < 0) return 0;
    return value > 1 ? 1 : value;
}

std::string percentText(double fraction) {
    // Truncated, not rounded: 0.999 shows as 99%.
    return std::to_string(static_cast<long long>(std::trunc(100.0 * fraction))) + "%";
}

Update update(std::int64_t total, std::int64_t written) {
    if (total < 1) return {std::nullopt, {}, megabyteText(written) + " downloaded"};
    const double value = fraction(written, total);
    return {value, percentText(value), megabyteText(written) + " / " + megabyteText(total)};
}

} // namespace talvermin::progress
