#pragma once
// A zip archive's central directory as libarchive's seekable zip reader finds it, read one
// record at a time: enough to show a reader only a part of the directory, so that readers
// working on a part of a large archive do not each hold a record of every entry.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace talvermin::ditto {

// The archive's bytes: an open file, or bytes in memory.
struct ArchiveSource {
    int file = -1;
    std::string_view bytes; // when there is no file
    std::int64_t size = 0;

    // Up to `count` bytes at `offset`: how many, 0 at the end, -1 (errno set) on failure.
    ssize_t readAt(void* buffer, std::size_t count, std::int64_t offset) const;
};

class CentralDirectory {
public:
    // How the records are read: `plain` stops at the first record that holds any surprise;
    // `asLibarchive` reads every record libarchive's seekable reader would list, whatever its
    // extra fields, order or offsets.
    enum class Reading { plain, asLibarchive };

    // Finds the directory where libarchive's reader would: the last end record within the
    // archive's last 16 KiB but its very first byte (or the Zip64 one it points to), then the
    // first record signature from where that says the directory starts. nullopt when it is not
    // found, or, read plainly, when the archive has bytes in front (offsets that need
    // correcting: read as libarchive does, they are corrected as it corrects them).
    static std::optional<CentralDirectory> find(const ArchiveSource& source, Reading reading = Reading::plain);
    // The same directory read from the record at `position` on (one `next()` returned), reading
    // ahead no more than `readAhead` bytes at a time.
    CentralDirectory from(std::int64_t position, std::size_t readAhead) const;

    struct Record {
        std::int64_t position;    // of the record
        std::string name;         // as stored
        std::int64_t localHeader; // where the entry's own header is
        std::int64_t end;         // where the next record starts
        // As recorded here, with Zip64 sizes where they did not fit.
        unsigned flags = 0;
        unsigned method = 0;
        std::uint32_t crc32 = 0;
        std::int64_t compressedSize = 0;
        std::int64_t uncompressedSize = 0;
    };
    // The next record; nullopt at the directory's end, or on a record libarchive would not
    // read, or, read plainly, on a record that is not plain: out of the order of the entries'
    // own headers, or with extra fields of other kinds than a handful of well-known ones.
    // `ended()` tells which.
    std::optional<Record> next();
    bool ended() const { return ended_; }
    std::int64_t start() const { return start_; }
    // What is added to every recorded offset: the bytes in front of the archive.
    std::int64_t correction() const { return correction_; }
    // Where the directory's end signature lies, once `ended()`.
    std::int64_t end() const { return at_; }

private:
    CentralDirectory(const ArchiveSource& source, std::int64_t start, std::int64_t tail, Reading reading,
                     std::int64_t correction)
        : source_(&source), start_(start), at_(start), tail_(tail), reading_(reading), correction_(correction) {}
    // `count` bytes at `offset`, read ahead in large blocks; nullptr when the archive ends first.
    const unsigned char* bytesAt(std::int64_t offset, std::size_t count);

    std::vector<unsigned char> window_; // read ahead
    std::int64_t windowAt_ = 0;
    std::size_t readAhead_ = 256 << 10;

    const ArchiveSource* source_;
    std::int64_t start_;
    std::int64_t at_;
    std::int64_t tail_; // the first end record (Zip64 or not): the directory lies before it
    Reading reading_;
    std::int64_t correction_;
    std::int64_t previousLocalHeader_ = -1;
    bool ended_ = false;
    bool failed_ = false;
};

// A view of the archive whose directory holds only the records in [from, from + length): the
// archive's own bytes, unchanged, followed by those records and an end record of its own that
// points at them. A reader given this view lists those entries alone, read from the very same
// bytes as a reader of the whole archive would read them.
class DirectorySlice {
public:
    // `entries` records; `dataFrom` and `dataTo` bound where their entries' own headers and data
    // lie: a read there goes no further, and one before them is short, so that a reader opened
    // for a few entries reads little else.
    DirectorySlice(const ArchiveSource& source, std::int64_t from, std::int64_t length, std::size_t entries,
                   std::int64_t dataFrom, std::int64_t dataTo);

    std::int64_t size() const { return source_->size + length_ + static_cast<std::int64_t>(trailer_.size()); }
    // Where the local headers of its entries lie, when the one who made it says.
    std::vector<std::int64_t> localHeaders;
    // Like ArchiveSource::readAt, through the view. Once the reader has gone back to the archive's
    // own bytes after reading the directory, the view ends where the archive does: an entry that
    // claims bytes beyond it finds none, as in the archive itself.
    ssize_t readAt(void* buffer, std::size_t count, std::int64_t offset);

private:
    const ArchiveSource* source_;
    std::int64_t from_;
    std::int64_t length_;
    std::int64_t dataFrom_;
    std::int64_t dataTo_;
    std::vector<unsigned char> trailer_; // the end record, after the records
    bool directoryRead_ = false;         // something after the archive's own bytes was read
    bool pastDirectory_ = false;         // and then the archive's own bytes again
};

} // namespace talvermin::ditto
