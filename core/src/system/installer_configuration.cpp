#include "talvermin/system/installer_configuration.hpp"

#include "talvermin/manifest/manifest_parser.hpp"
#include "talvermin/text/text.hpp"

namespace talvermin {
namespace {

std::string valueOr(const InfoDictionary& info, std::string_view key, std::string_view fallback) {
    auto found = info.find(key);
    return found != info.end() ? found->second : std::string(fallback);
}

} // namespace

InstallerConfiguration InstallerConfiguration::load(const std::vector<std::string>& arguments) {
    return load(arguments, mainBundleInfoDictionary());
}

InstallerConfiguration InstallerConfiguration::load(const std::vector<std::string>& arguments,
                                                    const InfoDictionary& info) {
    static constexpr std::string_view channelOption = "--channel=";
    static constexpr std::string_view updatesURLOption = "--updates-url=";

    std::string channelCandidate = valueOr(info, "TalverminUpdateChannel", "stable");
    std::string baseURLCandidate = valueOr(info, "TalverminUpdatesBaseURL", defaultUpdatesBaseURL);
    // The first argument is the program path and is never an option.
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        if (argument.starts_with(channelOption)) {
            channelCandidate = argument.substr(channelOption.size());
        } else if (argument.starts_with(updatesURLOption)) {
            baseURLCandidate = argument.substr(updatesURLOption.size());
        }
    }

    std::string channel = text::lowercased(text::trimWhiteSpace(channelCandidate));
    if (!ManifestParser::isValidChannel(channel)) throw ManifestError::invalidChannel(std::move(channel));
    Url baseURL = ManifestParser::validateUpdatesBaseURL(baseURLCandidate);
    std::string displayChannel = channel == "stable" ? "Stable" : text::capitalizedFirst(channel);
    return InstallerConfiguration{std::move(channel), std::move(baseURL), std::move(displayChannel)};
}

} // namespace talvermin
