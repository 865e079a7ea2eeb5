// Whatever a zip holds, unpacking writes nothing beside its destination, leaves nothing there
// that group or others may write and nothing setuid, setgid or sticky, and gives the caller
// its working folder back, whether it succeeds or fails; an archive refused for what its
// directory declares (entries sharing data, a size beyond the free space) leaves no
// destination at all.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <unistd.h>

#include "unpack.hpp"

namespace fs = std::filesystem;

namespace {

void removeAll(const fs::path& path) {
    std::error_code error;
    // Folders unpacked without owner access must still go.
    for (auto it = fs::recursive_directory_iterator(path, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        if (it->is_directory() && !it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
    }
    fs::remove_all(path, error);
}

// A private folder in memory where there is one, removed when the fuzzer ends.
struct Sandbox {
    fs::path path;
    Sandbox() {
        const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string pattern = (base / "talvermin-unpack-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path = pattern;
    }
    ~Sandbox() { removeAll(path); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Sandbox sandboxFolder;
    const auto& sandbox = sandboxFolder.path;
    const auto destination = sandbox / "out";
    const auto workingFolder = fs::current_path();

    const auto problem =
        talvermin::ditto::unpackZipBytes(std::string_view(reinterpret_cast<const char*>(data), size), destination);

    if (fs::current_path() != workingFolder) std::abort();
    const std::string reason = problem ? problem->reason : std::string();
    const bool refusedBeforeWriting = reason.starts_with("entries share data in the archive") ||
                                      (reason.starts_with("the archive unpacks to ") && reason.find(" but only ") != std::string::npos);
    if (refusedBeforeWriting && fs::exists(destination)) std::abort();
    for (const auto& entry : fs::directory_iterator(sandbox)) {
        if (entry.path() != destination) std::abort(); // written beside the destination
    }
    std::error_code error;
    constexpr auto forbidden = fs::perms::group_write | fs::perms::others_write | fs::perms::set_uid |
                               fs::perms::set_gid | fs::perms::sticky_bit;
    for (auto it = fs::recursive_directory_iterator(destination, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        const auto status = it->symlink_status();
        if (!fs::is_symlink(status) && (status.permissions() & forbidden) != fs::perms::none) std::abort();
    }
    removeAll(destination);
    return 0;
}
