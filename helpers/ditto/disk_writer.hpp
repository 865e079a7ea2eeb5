#pragma once
// Writes unpacked entries below the current working folder, in two roles:
// - `DiskWriter` lays out folders and links and admits files, one entry after another. Every
//   folder it makes or finds is remembered, so a parent is checked on disk only once, and a
//   path whose parent is not a real folder (a symbolic link, a file) is refused: nothing is
//   ever written through a link.
// - `FileWriter` writes the bytes of files already admitted; several may run at once, since
//   every folder they write into was made beforehand and they never make links.
// Nothing that exists is replaced. Each method returns nothing, or why it failed.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "directory_checks.hpp"
#include "name_digest.hpp"
#include "problem.hpp"
#include "talvermin/system/file_descriptor.hpp"

namespace talvermin::ditto {

class DiskWriter {
public:
    DiskWriter() = default;
    DiskWriter(const DiskWriter&) = delete;
    DiskWriter& operator=(const DiskWriter&) = delete;
    ~DiskWriter() { finish(); }

    // An entry's place: a normalised relative path without "." or ".." parts, and its digest.
    struct Name {
        std::string key;
        NameDigest digest;
    };
    std::optional<helpers::Problem> folder(const Name& name, mode_t mode, timespec modified);
    std::optional<helpers::Problem> link(const Name& name, const std::string& target, timespec modified);
    // Makes the file's folders and reserves its name; a FileWriter then writes it.
    std::optional<helpers::Problem> admitFile(const Name& name);

    enum class Kind { folder, other };
    // What an earlier entry, or a folder made for one, put at the name of that digest.
    std::optional<Kind> kindOf(const NameDigest& digest) const;
    // Once every entry is laid out, only the folders' modes and times are still needed.
    void endLayout();

    // Gives the listed folders their modes and times, deepest first (so that a folder without
    // write access still received its contents). Also done on destruction.
    std::optional<helpers::Problem> finish();

private:
    std::optional<helpers::Problem> parentsOf(const std::string& key);

    // Every name laid out, by its digest: a fixed size however long the names.
    NameDigester digest_; // for the folders made on an entry's way
    NameSet known_; // the bit: a folder
    bool remember(const NameDigest& digest, Kind kind);
    struct FolderFix {
        std::string key;
        mode_t mode;
        timespec modified;
    };
    std::vector<FolderFix> fixes_;
};

// One file at a time: begin, any number of writes, end; the bytes are collected into large
// writes.
class FileWriter {
public:
    // `umask` is the process's file mode creation mask while it writes; every byte written is
    // taken from `budget`, when given.
    explicit FileWriter(mode_t umask, ByteBudget* budget = nullptr) : umask_(umask), budget_(budget) {}
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    std::optional<helpers::Problem> begin(const std::string& key, mode_t mode, timespec modified);
    std::optional<helpers::Problem> write(const void* data, std::size_t size, std::int64_t offset);
    // Empties the file begun, to be written again from its start.
    std::optional<helpers::Problem> restart();
    std::optional<helpers::Problem> end();

private:
    std::optional<helpers::Problem> flush();

    mode_t umask_;
    ByteBudget* budget_;
    std::int64_t taken_ = 0; // from the budget, for the file begun
    FileDescriptor file_;
    std::string key_;
    mode_t mode_ = 0;
    timespec modified_{};
    std::vector<char> buffer_;
    std::int64_t bufferOffset_ = 0;
};

} // namespace talvermin::ditto
