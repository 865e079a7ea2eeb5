#pragma once
// The texts and numbers that the progress displays show, shared by every front end.

#include <cstdint>
#include <optional>
#include <string>

#include "talvermin/text/text.hpp"

namespace talvermin::progress {

// "%.1f MB" of n / 1,048,576.
std::string megabyteText(std::int64_t bytes);

using text::sizeText;

// The total a progress report is measured against: the server's length when known, else the
// manifest's size, else 0 (unknown).
std::int64_t totalFor(std::int64_t expected, std::optional<std::int64_t> manifestSize);

// written / total clamped to 0..1 (not-a-number becomes 0).
double fraction(std::int64_t written, std::int64_t total);

// The integer part of 100 × fraction, then "%".
std::string percentText(double fraction);

struct Update {
    std::optional<double> fraction; // nullopt: bar and percentage stay as they are
    std::string percent;            // meaningful only with a fraction
    std::string detail;
};

// What the progress update shows for (total, written).
Update update(std::int64_t total, std::int64_t written);

} // namespace talvermin::progress
