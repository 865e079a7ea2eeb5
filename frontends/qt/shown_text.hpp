#pragma once
// Text from outside (names, versions, messages) as the window shows it.

#include <QString>
#include <string>

namespace talvermin::qt {

// With its control characters escaped, a message of several lines on one.
QString toQ(const std::string& text);

} // namespace talvermin::qt
