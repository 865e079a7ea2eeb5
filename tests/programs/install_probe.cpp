// Installs SOURCE into SYSTEM_APPS (or USER_APPS) with installAppAtomically; the tests kill it
// at random moments. Usage: install-probe SOURCE SYSTEM_APPS USER_APPS HELPERS
#include <iostream>

#include "talvermin/system/system_helper.hpp"

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    talvermin::SystemContext context{talvermin::ToolPaths::inFolder(argv[4]), argv[2], argv[3], std::nullopt};
    try {
        talvermin::MacSystemHelper::installAppAtomically(argv[1], context);
        return 0;
    } catch (const std::exception& error) {
        std::cerr << error.what() << '\n';
        return 1;
    }
}
