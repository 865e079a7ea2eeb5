/*
 * Finds the app bundle around the running executable and reads the string entries of an Info.plist
 * with libplist. mainBundleInfoDictionary chains the steps: the executable's path gives the
 * bundle, the bundle gives the plist, and the plist's root dictionary is copied into an
 * InfoDictionary. A path outside a bundle or a plist that cannot be parsed yields an empty result.
 */
#include "talvermin/system/bundle.hpp"

#include <fstream>
#include <iterator>
#include <memory>
#include <plist/plist.h>

#include "talvermin/platform/process.hpp"
#include "talvermin/text/text.hpp"

namespace talvermin {
namespace {

struct PlistDeleter {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// Info.plist files are small; anything larger than this is not one.
constexpr std::uintmax_t maximumInfoPlistSize = 16u << 20;

} // namespace

std::optional<InfoDictionary> readInfoDictionary(const std::filesystem::path& infoPlist) {
    std::error_code error;
    const auto size = std::filesystem::file_size(infoPlist, error);
    // Checked before the file is read into memory; a size of at most 16 MiB also fits the uint32_t
    // that libplist takes below.
    if (error || size > maximumInfoPlistSize) return std::nullopt;
    std::ifstream in(infoPlist, std::ios::binary);
    if (!in) return std::nullopt;
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty()) return std::nullopt;

    plist_t rootNode = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &rootNode);
    // A failed parse leaves a null root, caught below. The root owns the whole tree, so values
    // taken from it are borrowed and must not be freed.
    PlistPtr root(rootNode);
    if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return std::nullopt;

    InfoDictionary dictionary;
    plist_dict_iter iterator = nullptr;
    plist_dict_new_iter(root.get(), &iterator);
    for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(root.get(), iterator, &key, &value);
        if (key == nullptr) break;
        // The key, unlike the value, is the caller's to free, so it is copied and released before
        // the loop can skip the entry.
        const std::string keyText(key);
        std::free(key);
        if (value == nullptr || plist_get_node_type(value) != PLIST_STRING) continue;
        uint64_t length = 0;
        const char* text = plist_get_string_ptr(value, &length);
        if (text != nullptr) dictionary.insert_or_assign(keyText, std::string(text, length));
    }
    std::free(iterator);
    return dictionary;
}

std::optional<std::filesystem::path> bundleContainingExecutable(const std::filesystem::path& executable) {
    const auto macOS = executable.parent_path();
    const auto contents = macOS.parent_path();
    const auto bundle = contents.parent_path();
    // "/Applications/Foo.app/Contents/MacOS/foo" gives "/Applications/Foo.app"; only the path's
    // text is examined, not the disk.
    if (macOS.filename() != "MacOS" || contents.filename() != "Contents") return std::nullopt;
    if (text::lowercased(bundle.extension().string()) != ".app") return std::nullopt;
    return bundle;
}

std::filesystem::path currentExecutablePath() { return platform::currentExecutablePath(); }

std::optional<std::filesystem::path> mainBundlePath() {
    const auto executable = currentExecutablePath();
    if (executable.empty()) return std::nullopt;
    return bundleContainingExecutable(executable);
}

InfoDictionary mainBundleInfoDictionary() {
    const auto bundle = mainBundlePath();
    if (!bundle) return {};
    return readInfoDictionary(*bundle / "Contents" / "Info.plist").value_or(InfoDictionary{});
}

} // namespace talvermin
