#pragma once
// Application bundles: Name.app/Contents/{Info.plist, MacOS/<executable>, ...}.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace talvermin {

// The text values of an information dictionary. Values of any other type are left out,
// so that they count as absent.
using InfoDictionary = std::map<std::string, std::string, std::less<>>;

// Reads Contents/Info.plist (XML or binary). A missing, unreadable or malformed file, or one
// whose root is not a dictionary, gives nullopt.
std::optional<InfoDictionary> readInfoDictionary(const std::filesystem::path& infoPlist);

// The bundle that holds an executable: when the executable's folder is Contents/MacOS of a
// "*.app", that "*.app".
std::optional<std::filesystem::path> bundleContainingExecutable(const std::filesystem::path& executable);

// This program's own executable and main bundle.
std::filesystem::path currentExecutablePath();
std::optional<std::filesystem::path> mainBundlePath();

// The main bundle's information dictionary; empty when there is no main bundle or no
// readable Info.plist.
InfoDictionary mainBundleInfoDictionary();

} // namespace talvermin
