/*
 * Flips a bottom-up frame: parent height 21, y 3 and height 15 give a top of 3.
 */
#include "theme.hpp"

#include <cmath>

namespace talvermin::qt {

QRect frameInParent(double parentHeight, double x, double y, double width, double height) {
    return QRect(int(std::lround(x)), int(std::lround(parentHeight - y - height)), int(std::lround(width)),
                 int(std::lround(height)));
}

} // namespace talvermin::qt
