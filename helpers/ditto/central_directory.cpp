/*
 * Finds and walks a zip archive's central directory, and presents a chosen stretch of it to a zip
 * reader as an archive of its own. `CentralDirectory::find` locates the directory from the
 * archive's end, and `next` then yields one checked record per call until an end record or a
 * failure stops the walk for good. `DirectorySlice` acts as a virtual file: the whole archive,
 * then the chosen records again, then end records that point at that repetition, so the local
 * header offsets in the records still hold. Both read through `ArchiveSource`, be it a file or
 * bytes in memory.
 */
#include "central_directory.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace talvermin::ditto {
namespace {

// Starts at the highest byte and shifts down to the lowest: 34 12 gives 0x1234. The 64-bit result
// lets callers add two 32-bit fields without wrapping.
std::uint64_t le(const unsigned char* p, int bytes) {
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = value << 8 | p[i];
    return value;
}
std::uint64_t le16(const unsigned char* p) { return le(p, 2); }
std::uint64_t le32(const unsigned char* p) { return le(p, 4); }
// Signed, so a stored value of 2^63 or more turns negative, and the range checks below refuse it.
std::int64_t le64(const unsigned char* p) { return static_cast<std::int64_t>(le(p, 8)); }

bool signatureAt(const unsigned char* p, const char* signature) { return std::memcmp(p, signature, 4) == 0; }

// Repeats short reads until `count` bytes are in. The end of the source and a read error both give
// false, and the buffer may then be partly filled.
bool readExactly(const ArchiveSource& source, void* buffer, std::size_t count, std::int64_t offset) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    while (count > 0) {
        const ssize_t read = source.readAt(bytes, count, offset);
        if (read <= 0) return false;
        bytes += read;
        count -= static_cast<std::size_t>(read);
        offset += read;
    }
    return true;
}

// The first directory record or end signature at or after `from`, before `limit`.
std::optional<std::int64_t> firstSignature(const ArchiveSource& source, std::int64_t from, std::int64_t limit) {
    // A failed read gives the same empty result as a search that finds nothing.
    std::vector<unsigned char> window(64 << 10);
    for (std::int64_t at = from; at + 4 <= limit;) {
        const auto count = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(window.size()), limit - at));
        if (!readExactly(source, window.data(), count, at)) return std::nullopt;
        for (std::size_t i = 0; i + 4 <= count; ++i) {
            const auto* p = window.data() + i;
            if (signatureAt(p, "PK\1\2") || signatureAt(p, "PK\5\6") || signatureAt(p, "PK\6\6")) {
                return at + static_cast<std::int64_t>(i);
            }
        }
        // A full window of 65536 bytes moves on by 65533. The loop condition leaves at least 4
        // bytes to read, so each round advances by at least one, and after the last window fewer
        // than 4 remain.
        at += static_cast<std::int64_t>(count) - 3; // a signature may straddle two windows
    }
    return std::nullopt;
}

// Writes little-endian fields one after another.
class FieldWriter {
public:
    explicit FieldWriter(std::vector<unsigned char>& out) : out_(out) {}
    FieldWriter& signature(const char* text) {
        for (int i = 0; i < 4; ++i) out_.push_back(static_cast<unsigned char>(text[i]));
        return *this;
    }
    // Low byte first: 0x0102 in 2 bytes is written 02 01. Bits above the width are dropped, so the
    // caller picks a width that fits, 8 at most.
    FieldWriter& field(std::uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) out_.push_back(static_cast<unsigned char>(value >> (8 * i)));
        return *this;
    }

private:
    std::vector<unsigned char>& out_;
};

} // namespace

// Behaves like pread for both kinds of source: it may return less than `count`, and 0 at the end.
ssize_t ArchiveSource::readAt(void* buffer, std::size_t count, std::int64_t offset) const {
    if (file < 0) {
        if (offset < 0 || offset >= static_cast<std::int64_t>(bytes.size())) return 0;
        // The offset is already known to lie inside the bytes, so this subtraction cannot wrap.
        const auto available = std::min(count, bytes.size() - static_cast<std::size_t>(offset));
        std::memcpy(buffer, bytes.data() + offset, available);
        return static_cast<ssize_t>(available);
    }
    for (;;) {
        const ssize_t read = ::pread(file, buffer, count, offset);
        if (read < 0 && errno == EINTR) continue;
        return read;
    }
}

std::optional<CentralDirectory> CentralDirectory::find(const ArchiveSource& source, Reading reading) {
    const std::int64_t size = source.size;
    // An end record without a comment takes 22 bytes.
    if (size < 22) return std::nullopt;
    const auto tailSize = std::min<std::int64_t>(16 << 10, size);
    std::vector<unsigned char> tail(static_cast<std::size_t>(tailSize));
    if (!readExactly(source, tail.data(), tail.size(), size - tailSize)) return std::nullopt;
    // The last end record, not at the tail's first byte (libarchive does not look there); its
    // checks are libarchive's.
    std::int64_t i = tailSize - 22;
    while (i > 0 && !signatureAt(&tail[static_cast<std::size_t>(i)], "PK\5\6")) --i;
    // Index 0 counts as not found, so a bare 22-byte empty archive has no directory here.
    if (i <= 0) return std::nullopt;
    const auto* end = &tail[static_cast<std::size_t>(i)];
    const std::int64_t endAt = size - tailSize + i;
    std::optional<std::int64_t> directory, searchFrom;
    std::int64_t firstEndRecord = endAt;
    // One disk, equal entry counts, and a directory that ends by the end record. Fields of
    // 0xFFFFFFFF, which defer to Zip64, add up to more than the size of an archive under 8 GiB, so
    // `directory` then stays empty unless the Zip64 record fills it.
    if (le16(end + 4) == 0 && le16(end + 6) == 0 && le16(end + 10) == le16(end + 8) &&
        static_cast<std::int64_t>(le32(end + 16) + le32(end + 12)) <= endAt) {
        directory = static_cast<std::int64_t>(le32(end + 16));
        // Counted back from the end record, so bytes put in front do not matter. With end record
        // at 1300, length 200 and recorded offset 1000, the search starts at 1100; a record found
        // there gives a correction of 100.
        searchFrom = endAt - static_cast<std::int64_t>(le32(end + 12));
    }
    // A Zip64 end record, when its locator precedes, wins whenever it is sound.
    if (i >= 20 && signatureAt(end - 20, "PK\6\7") && le32(end - 20 + 4) == 0 && le32(end - 20 + 16) == 1) {
        const std::int64_t at = le64(end - 20 + 8);
        unsigned char record[56];
        if (at >= 0 && at < size && readExactly(source, record, sizeof record, at)) {
            // The stored size leaves out the signature and the size field itself: 44 stored means
            // 56 in all.
            const std::int64_t recordSize = le64(record + 4) + 12;
            if (recordSize >= 56 && recordSize <= 16384 && at + recordSize <= size && le32(record + 16) == 0 &&
                le32(record + 20) == 0 && le64(record + 24) == le64(record + 32)) {
                directory = le64(record + 48);
                searchFrom = directory;
                // The walk must stop at whichever end record comes first, since `next` lets no
                // directory record run past it.
                firstEndRecord = std::min(firstEndRecord, at);
            }
        }
    }
    if (!directory || *searchFrom < 0 || *searchFrom > size) return std::nullopt;
    const auto start = firstSignature(source, *searchFrom, size);
    if (!start) return std::nullopt;
    // Found elsewhere than recorded: bytes in front of the archive, offsets that need correcting.
    if (*start != *directory && reading == Reading::plain) return std::nullopt;
    return CentralDirectory(source, *start, firstEndRecord, reading, *start - *directory);
}

// A separate walk with its own window and position; the order check on local headers starts afresh
// too. `position` must be the start of a record, or `next` fails on the signature.
CentralDirectory CentralDirectory::from(std::int64_t position, std::size_t readAhead) const {
    CentralDirectory directory(*source_, start_, tail_, reading_, correction_);
    directory.at_ = position;
    directory.readAhead_ = readAhead;
    return directory;
}

// The pointer is good only until the next call, which may refill the window. Null means the source
// does not hold `count` bytes at `offset`, or reading them failed.
const unsigned char* CentralDirectory::bytesAt(std::int64_t offset, std::size_t count) {
    const auto held = static_cast<std::int64_t>(window_.size());
    if (offset < windowAt_ || offset + static_cast<std::int64_t>(count) > windowAt_ + held) {
        // Reading ahead lets several small records share one read. Near the end of the source a
        // shorter window will do, as long as it covers `count`.
        window_.resize(std::max(count, readAhead_));
        const auto available = std::min<std::int64_t>(static_cast<std::int64_t>(window_.size()), source_->size - offset);
        if (available < static_cast<std::int64_t>(count) ||
            !readExactly(*source_, window_.data(), static_cast<std::size_t>(available), offset)) {
            // Emptied so that a partly filled window is not taken for bytes held at the old
            // `windowAt_`.
            window_.clear();
            return nullptr;
        }
        window_.resize(static_cast<std::size_t>(available));
        windowAt_ = offset;
    }
    return window_.data() + (offset - windowAt_);
}

std::optional<CentralDirectory::Record> CentralDirectory::next() {
    // Both endings are final and look alike in the return value; the two flags tell them apart.
    if (ended_ || failed_) return std::nullopt;
    failed_ = true; // until the record proves sound
    // Four bytes first: an end record at the end of the source may be only 22 long, and asking for
    // 46 there would fail.
    const unsigned char* header = at_ <= tail_ ? bytesAt(at_, 4) : nullptr;
    if (header == nullptr) return std::nullopt;
    if (signatureAt(header, "PK\5\6") || signatureAt(header, "PK\6\6")) {
        failed_ = false;
        ended_ = true;
        return std::nullopt;
    }
    if (!signatureAt(header, "PK\1\2") || (header = bytesAt(at_, 46)) == nullptr) return std::nullopt;
    const bool plain = reading_ == Reading::plain;
    const auto nameLength = static_cast<std::size_t>(le16(header + 28));
    const auto extraLength = static_cast<std::size_t>(le16(header + 30));
    const auto commentLength = static_cast<std::int64_t>(le16(header + 32));
    std::int64_t compressed = static_cast<std::int64_t>(le32(header + 20));
    std::int64_t uncompressed = static_cast<std::int64_t>(le32(header + 24));
    std::int64_t localHeader = static_cast<std::int64_t>(le32(header + 42)) + correction_;
    // A name of 5, an extra field of 9 and no comment put the next record 60 bytes on.
    const std::int64_t after = at_ + 46 + static_cast<std::int64_t>(nameLength + extraLength) + commentLength;
    if (after > tail_) return std::nullopt;
    const unsigned char* name = bytesAt(at_ + 46, nameLength + extraLength);
    if (name == nullptr) return std::nullopt;
    // Extra fields that fill the space given to them exactly, of kinds archivers write every day
    // and readers take as they come. The Zip64 one holds, in this order, whichever of the sizes
    // and the offset did not fit.
    const auto* extra = name + nameLength;
    std::size_t offset = 0;
    while (offset + 4 <= extraLength) {
        const auto id = le16(extra + offset);
        const auto length = static_cast<std::size_t>(le16(extra + offset + 2));
        if (offset + 4 + length > extraLength) return std::nullopt;
        if (id == 0x0001) {
            std::size_t field = offset + 4;
            for (std::int64_t* value : {&uncompressed, &compressed, &localHeader}) {
                // Only a saturated value has 8 bytes here. If just the uncompressed size is
                // 0xFFFFFFFF, the first 8 bytes are its own.
                if (*value != 0xFFFFFFFF) continue;
                if (field + 8 > offset + 4 + length) return std::nullopt;
                *value = le64(extra + field);
                if (*value < 0) return std::nullopt;
                field += 8;
            }
        } else if (id == 0x5455) {
            if (length == 0) return std::nullopt; // libarchive refuses an empty extended time
        } else if (plain && id != 0x000a && id != 0x000d && id != 0x5855 && id != 0x7855 && id != 0x7875 &&
                   id != 0xcafe) {
            return std::nullopt; // NTFS and Unix times, owners, the Java marker: nothing else
        }
        offset += 4 + length;
    }
    if (plain) {
        // One to three bytes left over are too few for another field's 4-byte header.
        if (offset != extraLength) return std::nullopt;
        // In the order of their own headers: a reader of the whole archive lists them in that order.
        if (localHeader <= previousLocalHeader_ || localHeader >= start_) return std::nullopt;
        previousLocalHeader_ = localHeader;
    }
    Record record{at_,
                  std::string(reinterpret_cast<const char*>(name), nameLength),
                  localHeader,
                  after,
                  static_cast<unsigned>(le16(header + 8)),
                  static_cast<unsigned>(le16(header + 10)),
                  static_cast<std::uint32_t>(le32(header + 16)),
                  compressed,
                  uncompressed};
    // Moves on only after success, so a failed walk stays at the record that stopped it.
    at_ = after;
    failed_ = false;
    return record;
}

// `from` and `length` must cover exactly `entries` whole records, as nothing here checks them. The
// source is kept by pointer and must outlive the slice.
DirectorySlice::DirectorySlice(const ArchiveSource& source, std::int64_t from, std::int64_t length,
                               std::size_t entries, std::int64_t dataFrom, std::int64_t dataTo)
    : source_(&source), from_(from), length_(length), dataFrom_(dataFrom), dataTo_(dataTo) {
    const auto records = static_cast<std::uint64_t>(source.size);
    const auto count = static_cast<std::uint64_t>(entries);
    const auto recordsLength = static_cast<std::uint64_t>(length);
    FieldWriter out(trailer_);
    // Both 32-bit fields must stay below the value that means "see Zip64". For an archive of 1000
    // bytes and 120 bytes of records, the directory is said to start at 1000 and be 140 long, the
    // 20 bytes of padding included, which puts the end record at 1140.
    if (records + recordsLength + 20 < 0xFFFFFFFF && count < 0xFFFF) {
        // The records end at an end signature of their own; the padding keeps the 20 bytes
        // before the end record from being read as a Zip64 locator.
        out.signature("PK\5\6").field(0, 8).field(0, 8);
        out.signature("PK\5\6").field(0, 2).field(0, 2).field(count, 2).field(count, 2);
        out.field(recordsLength + 20, 4).field(records, 4).field(0, 2);
        return;
    }
    out.signature("PK\6\6").field(44, 8).field(45, 2).field(45, 2).field(0, 4).field(0, 4);
    out.field(count, 8).field(count, 8).field(recordsLength, 8).field(records, 8);
    // The Zip64 record comes straight after the records, so that is where its locator points.
    out.signature("PK\6\7").field(0, 4).field(records + recordsLength, 8).field(1, 4);
    // With 70000 entries the count here is 0xFFFF; the real one stands in the Zip64 record.
    out.signature("PK\5\6").field(0, 2).field(0, 2).field(std::min<std::uint64_t>(count, 0xFFFF), 2);
    out.field(std::min<std::uint64_t>(count, 0xFFFF), 2).field(0xFFFFFFFF, 4).field(0xFFFFFFFF, 4).field(0, 2);
}

ssize_t DirectorySlice::readAt(void* buffer, std::size_t count, std::int64_t offset) {
    const std::int64_t archiveEnd = source_->size;
    auto upTo = [&](std::int64_t limit) {
        // Never negative and never more than the caller's buffer holds.
        return static_cast<std::size_t>(std::clamp<std::int64_t>(limit - offset, 0, static_cast<std::int64_t>(count)));
    };
    if (offset < archiveEnd) {
        // Going back to the archive after the directory has been read closes the directory: later
        // reads beyond the archive's end return 0, as at the end of a file.
        if (directoryRead_) pastDirectory_ = true;
        constexpr std::int64_t shortRead = 4 << 10; // enough for the signature readers look for first
        auto limit = archiveEnd;
        // Short reads keep a reader from pulling in data ahead of its own range. With `dataFrom_`
        // at 10000, a read at 0 gets at most 4096 bytes and one at 9000 at most 1000.
        if (offset < dataFrom_) limit = std::min({limit, dataFrom_, offset + shortRead});
        else if (offset < dataTo_) limit = std::min(limit, dataTo_);
        return source_->readAt(buffer, upTo(limit), offset);
    }
    directoryRead_ = true;
    if (pastDirectory_) return 0;
    const std::int64_t recordsEnd = archiveEnd + length_;
    // Position `archiveEnd` maps to `from_`. A read stops where the records end, so the trailer
    // takes another call.
    if (offset < recordsEnd) return source_->readAt(buffer, upTo(recordsEnd), from_ + (offset - archiveEnd));
    const auto n = upTo(size());
    if (n > 0) std::memcpy(buffer, trailer_.data() + (offset - recordsEnd), n);
    return static_cast<ssize_t>(n);
}

} // namespace talvermin::ditto
