#pragma once
// What an archive's central directory declares, checked before anything is unpacked: entries
// whose data share bytes of the archive (the way a zip bomb makes a small archive unpack to a
// huge one), entries compressed in a way that cannot be unpacked, and the total size the
// entries unpack to, against the free space where they go. And, while the files are written,
// that together they stay within what was checked.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "central_directory.hpp"
#include "problem.hpp"

namespace talvermin::ditto {

class DirectoryChecks {
public:
    // `inOrder`: the records come in the order of their entries' own headers (a plain
    // directory), so that overlaps are found as they come; else they are sorted at the end.
    explicit DirectoryChecks(bool inOrder) : inOrder_(inOrder) {}

    // `headerLength`: the entry's own header as long as it says it is (its name and extra field
    // with it), when it could be read; else the length the directory implies.
    void add(const CentralDirectory::Record& record, std::optional<std::int64_t> headerLength);
    // Once every record is added: why the archive is refused, if it is. `directory` reads a
    // record again to name it.
    std::optional<helpers::Problem> finish(const CentralDirectory& directory);
    // The sizes of all entries unpacked, as declared (at most INT64_MAX).
    std::int64_t declaredSize() const { return declared_; }

private:
    // Where an entry's local header and compressed data lie: its header, name and extra field,
    // then its data. Entries laid out by an archiver never share a byte; a header hidden in
    // another's extra field shares that header's bytes.
    struct Span {
        std::int64_t from;
        std::int64_t to;
        std::int64_t record; // where its directory record lies
    };
    static Span spanOf(const CentralDirectory::Record& record, std::optional<std::int64_t> headerLength);

    bool inOrder_;
    std::int64_t declared_ = 0;
    std::int64_t reach_ = -1;     // in order: where the data seen so far ends, at the furthest
    std::vector<Span> spans_;     // out of order: all of them
    std::string sharedData_;      // the first entry found starting inside another's data
    std::string deflate64_;       // the first entry compressed with Deflate64
};

// Why an entry compressed with Deflate64 is refused: neither libarchive nor zlib unpacks it.
helpers::Problem deflate64Problem(const std::string& name);

// The space left for unprivileged users on the file system that holds `path` (or, while it does
// not exist, its nearest folder that does), as statvfs tells it; nullopt when it cannot be told.
std::optional<std::int64_t> freeSpace(const std::filesystem::path& path);

// A size for people: "812 bytes", "64.0 KB", "2.0 GB" (powers of 1000).
std::string describeSize(std::int64_t bytes);

// What the files written may take together, shared by the threads that write them.
class ByteBudget {
public:
    // `exceeded` is the reason given when a write would go beyond `limit` bytes.
    ByteBudget(std::int64_t limit, std::string exceeded) : limit_(limit), exceeded_(std::move(exceeded)) {}

    // False, and nothing taken, when `bytes` more would go beyond the limit.
    bool take(std::int64_t bytes);
    void giveBack(std::int64_t bytes) { used_.fetch_sub(bytes); }
    const std::string& exceeded() const { return exceeded_; }

private:
    const std::int64_t limit_;
    const std::string exceeded_;
    std::atomic<std::int64_t> used_{0};
};

} // namespace talvermin::ditto
