#pragma once
// The window's look, decided once from the channel and handed to every view at its creation:
// emerald for the stable channel, amber accents for any other (the edge look).

#include <string_view>

namespace talvermin::qt {

enum class WindowLook { stable, edge };

inline WindowLook lookForChannel(std::string_view channel) {
    return channel == "stable" ? WindowLook::stable : WindowLook::edge;
}

} // namespace talvermin::qt
