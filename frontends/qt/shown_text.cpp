/*
 * Turns outside text into one line for display: shownSafelyByLine() runs first, then remaining
 * newlines become spaces.
 */
#include "shown_text.hpp"

#include <algorithm>

#include "talvermin/text/text.hpp"

namespace talvermin::qt {

QString toQ(const std::string& text) {
    auto shown = text::shownSafelyByLine(text);
    std::replace(shown.begin(), shown.end(), '\n', ' ');
    return QString::fromUtf8(shown.data(), int(shown.size()));
}

} // namespace talvermin::qt
