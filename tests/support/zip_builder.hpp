#pragma once
// Writes real zip files with libarchive, including entries no honest archiver would write.

#include <filesystem>
#include <string>
#include <vector>

namespace talvermin::test {

class ZipBuilder {
public:
    ZipBuilder& file(std::string name, std::string content, unsigned mode = 0644);
    ZipBuilder& folder(std::string name, unsigned mode = 0755);
    ZipBuilder& symlink(std::string name, std::string target);
    // Every file, folder and link below `root`, named relative to root's parent (so the
    // archive's top level holds root itself).
    ZipBuilder& tree(const std::filesystem::path& root);
    void write(const std::filesystem::path& zip) const;

private:
    struct Entry {
        enum class Kind { file, folder, symlink } kind;
        std::string name, content;
        unsigned mode;
    };
    std::vector<Entry> entries_;
};

} // namespace talvermin::test
