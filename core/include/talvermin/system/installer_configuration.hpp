#pragma once
// The installer's validated configuration, built once at launch from the main bundle's
// Info.plist and the command line.

#include <string>
#include <vector>

#include "talvermin/net/url.hpp"
#include "talvermin/system/bundle.hpp"

namespace talvermin {

// Fixed when the installer is built.
extern const char* const defaultUpdatesBaseURL;

struct InstallerConfiguration {
    std::string channel;        // trimmed, lower-cased, a valid channel name
    Url updatesBaseURL;         // https, with a host, no "/" at either end
    std::string displayChannel; // as shown to the user

    // Reads the main bundle's Info.plist; `arguments` starts with the program path.
    // Throws ManifestError (invalidChannel or invalidBaseURL).
    static InstallerConfiguration load(const std::vector<std::string>& arguments);
    // The same with the information dictionary given.
    static InstallerConfiguration load(const std::vector<std::string>& arguments, const InfoDictionary& info);
};

} // namespace talvermin
