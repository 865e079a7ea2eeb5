#pragma once
// Writes real zip files: the ones an honest archiver writes, through libarchive (ZipBuilder),
// and, field by field, the ones no honest archiver writes (namespace zip).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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

namespace zip {

// A value as the little-endian bytes every zip field is written in.
std::string u16(std::uint16_t value);
std::string u32(std::uint32_t value);
std::string u64(std::uint64_t value);

std::uint32_t crc32(std::string_view bytes);
// A raw deflate stream (no zlib header or trailer), as zlib writes it at that level.
std::string deflate(std::string_view bytes, int level = 6);
// An extra field: its id and size, then `data`.
std::string extraField(std::uint16_t id, std::string_view data);

// One entry, field by field. The local header says what the directory record says unless
// `local` tells otherwise; nothing is checked, so any field may lie.
struct Entry {
    std::string name;
    std::string data; // the bytes that follow the local header, as stored
    std::uint16_t method = 0; // 0 stored, 8 deflated
    std::uint16_t flags = 0;
    std::uint32_t crc = 0, compressedSize = 0, size = 0;
    std::uint16_t versionMadeBy = 0x031e, versionNeeded = 20; // Unix, zip 3.0; needs zip 2.0
    std::uint16_t time = 0, date = 0x21; // 1980-01-01 00:00
    std::uint32_t externalAttributes = 0100644u << 16;
    std::string localExtra, centralExtra;
    struct {
        std::optional<std::uint16_t> method;
        std::optional<std::uint32_t> crc, compressedSize, size;
    } local;
    std::string trailer; // bytes after the data, such as a data descriptor
};

// Entries that tell the truth about `content`.
Entry stored(std::string name, std::string content);
Entry deflated(std::string name, std::string content, int level = 6);
// As Python's zipfile writes an entry it is given by name: made on Unix by zip 2.0, readable
// by its owner alone, flag bit 11 on a name beyond ASCII.
Entry asZipfileWrites(Entry entry);
// As an archiver writes an entry to a stream it cannot seek back in: zeros for the crc and
// sizes in the local header, and the real ones in a data descriptor after the data.
Entry streamed(Entry entry);

std::string localHeader(const Entry& entry);
std::string centralRecord(const Entry& entry, std::uint32_t offset);
std::string endRecord(std::size_t entries, std::size_t directorySize, std::size_t directoryOffset,
                      std::string_view comment = {});

// An archive in its parts: the entries' local headers and data, then their directory records.
struct Archive {
    std::string body;
    std::vector<std::string> records;
    std::string comment;

    std::string directory() const;
    // The body, the directory and an end record that finds it right after the body.
    std::string bytes() const;
};

// Each entry's local header, data and trailer in turn, and a directory record pointing at each.
Archive layOut(const std::vector<Entry>& entries);

} // namespace zip
} // namespace talvermin::test
