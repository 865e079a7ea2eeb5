// Prints the configuration that this program loads from its own bundle and command line.
#include <iostream>

#include "talvermin/system/installer_configuration.hpp"

int main(int argc, char** argv) {
    try {
        auto configuration = talvermin::InstallerConfiguration::load(std::vector<std::string>(argv, argv + argc));
        std::cout << configuration.channel << ' ' << configuration.updatesBaseURL.text() << ' '
                  << configuration.displayChannel << '\n';
        return 0;
    } catch (const std::exception& error) {
        std::cout << "error: " << error.what() << '\n';
        return 2;
    }
}
