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
    // Finds the directory where libarchive's reader would: the last end record within the
    // archive's last 16 KiB (or the Zip64 one it points to), then the first record signature
    // from where that says the directory starts. nullopt when it is anything but plain: not
    // found, or the archive has bytes in front (offsets that need correcting).
    static std::optional<CentralDirectory> find(const ArchiveSource& source);

    struct Record {
        std::int64_t position;    // of the record
        std::string name;         // as stored
        std::int64_t localHeader; // where the entry's own header is
        std::int64_t end;         // where the next record starts
    };
    // The next record; nullopt at the directory's end, or on a record that is not plain: one
    // libarchive would not read, out of the order of the entries' own headers, whose entry may
    // reach into the directory, or with extra fields of other kinds than a handful of well-known
    // ones. `ended()` tells which.
    std::optional<Record> next();
    bool ended() const { return ended_; }
    std::int64_t start() const { return start_; }
    // Where the directory's end signature lies, once `ended()`.
    std::int64_t end() const { return at_; }

private:
    CentralDirectory(const ArchiveSource& source, std::int64_t start, std::int64_t tail)
        : source_(&source), start_(start), at_(start), tail_(tail) {}
    // `count` bytes at `offset`, read ahead in large blocks; nullptr when the archive ends first.
    const unsigned char* bytesAt(std::int64_t offset, std::size_t count);

    std::vector<unsigned char> window_; // read ahead
    std::int64_t windowAt_ = 0;

    const ArchiveSource* source_;
    std::int64_t start_;
    std::int64_t at_;
    std::int64_t tail_; // the first end record (Zip64 or not): the directory lies before it
    std::int64_t previousLocalHeader_ = -1;
    bool ended_ = false;
    bool failed_ = false;
};

// A view of the archive in which the directory holds only the records in [from, from + length):
// they stand where the directory starts, followed by an end-of-directory signature unless they
// are the whole directory. A reader given this view lists those entries alone, at the same places.
struct DirectorySlice {
    std::int64_t start = 0; // where the directory starts
    std::int64_t from = 0;
    std::int64_t length = 0;
    bool terminated = false;
    // Where those entries' own headers and data lie: a read there goes no further, and a read
    // before them is short, so that a reader opened for a few entries reads little else.
    std::int64_t dataFrom = 0;
    std::int64_t dataTo = 0;

    // Like ArchiveSource::readAt, through the view.
    ssize_t readAt(const ArchiveSource& source, void* buffer, std::size_t count, std::int64_t offset) const;
};

} // namespace talvermin::ditto
