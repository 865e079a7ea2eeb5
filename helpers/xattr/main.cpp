// xattr -dr NAME PATH: removes the extended attribute NAME from PATH and everything inside it,
// without following symbolic links. A name without a Linux namespace is taken as user.NAME.
// An attribute that is absent (or cannot exist there) is not an error.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/xattr.h>

namespace fs = std::filesystem;

namespace {

std::string linuxName(const std::string& name) {
    for (const char* space : {"user.", "trusted.", "security.", "system."}) {
        if (name.starts_with(space)) return name;
    }
    return "user." + name;
}

bool removeFrom(const fs::path& path, const std::string& name, bool isLink) {
    if (::lremovexattr(path.c_str(), name.c_str()) == 0) return true;
    // ENODATA: absent. ENOTSUP: this file system keeps no such attributes. EPERM on a link:
    // user attributes cannot be set on links at all.
    if (errno == ENODATA || errno == ENOTSUP || (errno == EPERM && isLink)) return true;
    std::fprintf(stderr, "xattr: %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4 || std::strcmp(argv[1], "-dr") != 0 || argv[2][0] == '\0') {
        std::fprintf(stderr, "usage: xattr -dr NAME PATH\n");
        return 2;
    }
    const std::string name = linuxName(argv[2]);
    const fs::path root = argv[3];
    std::error_code error;
    const auto status = fs::symlink_status(root, error);
    if (error || !fs::exists(status)) {
        std::fprintf(stderr, "xattr: %s: No such file or directory\n", root.c_str());
        return 1;
    }
    bool ok = removeFrom(root, name, fs::is_symlink(status));
    if (fs::is_directory(status)) {
        for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
             it.increment(error)) {
            ok = removeFrom(it->path(), name, it->is_symlink()) && ok;
        }
        if (error) {
            std::fprintf(stderr, "xattr: %s: %s\n", root.c_str(), error.message().c_str());
            ok = false;
        }
    }
    return ok ? 0 : 1;
}
