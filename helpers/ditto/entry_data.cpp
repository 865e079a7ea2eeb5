/*
 * Copies the data of one zip entry into a file through a FileWriter. Control runs from write,
 * which rules out entries by their directory record, to dataStart, which finds the first data byte
 * behind the entry's own header, and then to copy, which passes the bytes on as they are or
 * through inflate. A failed check gives declined, while a Problem comes only from the writer. The
 * buffers and the zlib stream are shared by successive calls, so one reader must not serve two
 * threads at once.
 */
#include "entry_data.hpp"

#include <algorithm>
#include <cstring>
#include <zlib.h>

namespace talvermin::ditto {
namespace {

// Also the longest header dataStart can hold, and small enough that the casts to zlib's uInt lose
// nothing.
constexpr std::size_t chunkSize = 256 << 10;

constexpr unsigned encrypted = 0x0001;
constexpr unsigned stronglyEncrypted = 0x0040;
constexpr unsigned stored = 0;
constexpr unsigned deflated = 8;

// Zip numbers are little-endian; joining them byte by byte works for unaligned addresses too.
std::uint32_t le16(const unsigned char* p) { return static_cast<std::uint32_t>(p[0] | p[1] << 8); }
std::uint32_t le32(const unsigned char* p) { return le16(p) | le16(p + 2) << 16; }

// What a header that knows the value recorded it as: a writer that tells sizes after the data
// leaves zero in its own header.
bool agrees(std::uint32_t local, std::int64_t recorded) {
    // A Zip64 header with 0xFFFFFFFF in a size field agrees only with a recorded size of exactly
    // 4294967295, so other sizes are declined.
    return local == 0 || static_cast<std::int64_t>(local) == recorded;
}

} // namespace

// The z_stream is value-initialised because inflateInit2 reads its allocator fields, where null
// selects zlib's defaults.
EntryDataReader::EntryDataReader()
    : inflater_(std::make_unique<z_stream>()),
      input_(std::make_unique_for_overwrite<unsigned char[]>(chunkSize)),
      output_(std::make_unique_for_overwrite<unsigned char[]>(chunkSize)) {
    // Failure is remembered rather than thrown: stored entries can still be copied, and copy
    // declines deflated ones.
    inflaterReady_ = ::inflateInit2(inflater_.get(), -MAX_WBITS) == Z_OK; // raw deflate, as zip holds it
}

EntryDataReader::~EntryDataReader() {
    if (inflaterReady_) ::inflateEnd(inflater_.get());
}

helpers::Checked<EntryDataReader::Outcome> EntryDataReader::write(const ArchiveSource& source,
                                                                   const CentralDirectory::Record& record,
                                                                   std::int64_t listedSize, FileWriter& writer) {
    if ((record.flags & (encrypted | stronglyEncrypted)) != 0) return Outcome::declined;
    if (record.method != stored && record.method != deflated) return Outcome::declined;
    if (listedSize != record.uncompressedSize) return Outcome::declined;
    // Stored data is its own output, so its two sizes must be equal.
    if (record.method == stored && record.compressedSize != record.uncompressedSize) return Outcome::declined;
    const auto from = dataStart(source, record);
    // Subtracting avoids the overflow that from + compressedSize could cause. With a size of 1000
    // and data from 900, a compressedSize of 101 exceeds the 100 bytes left and is declined.
    if (from < 0 || record.compressedSize > source.size - from) return Outcome::declined;
    auto outcome = copy(source, record, from, writer);
    // The earlier declines come before any write; copy may already have written chunks when a
    // later check fails, so the file must be started over for the next way of reading.
    if (outcome && *outcome == Outcome::declined) {
        if (auto problem = writer.restart()) return std::move(*problem);
    }
    return outcome;
}

// Reads the 30 fixed bytes and as many name bytes as the directory record has, into input_, which
// is free until copy starts.
std::int64_t EntryDataReader::dataStart(const ArchiveSource& source, const CentralDirectory::Record& record) {
    const auto nameLength = record.name.size();
    const auto headerLength = 30 + nameLength;
    if (headerLength > chunkSize) return -1;
    auto* header = input_.get();
    // A read may return fewer bytes than asked for, so it goes on until the header is complete.
    for (std::size_t filled = 0; filled < headerLength;) {
        const auto read = source.readAt(header + filled, headerLength - filled, record.localHeader + static_cast<std::int64_t>(filled));
        if (read <= 0) return -1;
        filled += static_cast<std::size_t>(read);
    }
    if (std::memcmp(header, "PK\3\4", 4) != 0) return -1;
    const auto flags = le16(header + 6);
    if ((flags & (encrypted | stronglyEncrypted)) != 0 || le16(header + 8) != record.method) return -1;
    if (!agrees(le32(header + 14), record.crc32) || !agrees(le32(header + 18), record.compressedSize) ||
        !agrees(le32(header + 22), record.uncompressedSize)) {
        return -1;
    }
    if (le16(header + 26) != nameLength || std::memcmp(header + 30, record.name.data(), nameLength) != 0) return -1;
    // The extra field is skipped by its own length here, which may differ from the directory's. A
    // header at 1000 with a 5-byte name and 28 extra bytes puts the data at 1000 + 35 + 28 = 1063.
    return record.localHeader + static_cast<std::int64_t>(headerLength) + le16(header + 28);
}

helpers::Checked<EntryDataReader::Outcome> EntryDataReader::copy(const ArchiveSource& source,
                                                                  const CentralDirectory::Record& record, std::int64_t from,
                                                                  FileWriter& writer) {
    std::int64_t at = from;
    std::int64_t remaining = record.compressedSize; // still to be read from the archive
    std::int64_t written = 0;
    std::uint32_t crc = 0;
    auto put = [&](const unsigned char* data, std::size_t size) -> helpers::Checked<Outcome> {
        // Checked before writing, so the file never outgrows its recorded size: with 90 of 100
        // bytes written, a chunk of 11 is declined.
        if (static_cast<std::int64_t>(size) > record.uncompressedSize - written) return Outcome::declined;
        crc = static_cast<std::uint32_t>(::crc32(crc, data, static_cast<uInt>(size)));
        if (auto problem = writer.write(data, size, written)) return std::move(*problem);
        written += static_cast<std::int64_t>(size);
        return Outcome::written;
    };
    auto readMore = [&]() -> ssize_t {
        // Capped at what remains, so that a read never runs into whatever follows the entry.
        const auto count = static_cast<std::size_t>(std::min<std::int64_t>(remaining, chunkSize));
        const auto read = source.readAt(input_.get(), count, at);
        if (read > 0) {
            at += read;
            remaining -= read;
        }
        return read;
    };

    if (record.method == stored) {
        while (remaining > 0) {
            const auto read = readMore();
            if (read <= 0) return Outcome::declined; // libarchive tells how the archive ends
            if (auto outcome = put(input_.get(), static_cast<std::size_t>(read)); !outcome || *outcome != Outcome::written) {
                return outcome;
            }
        }
    } else {
        auto& stream = *inflater_;
        // Forgets the previous entry, even one abandoned halfway, but keeps zlib's memory for
        // reuse.
        if (!inflaterReady_ || ::inflateReset(&stream) != Z_OK) return Outcome::declined;
        // inflateReset leaves this count alone; input left over from a declined entry would
        // otherwise be decoded as part of this one.
        stream.avail_in = 0;
        for (int status = Z_OK; status != Z_STREAM_END;) {
            // Refilled only once used up, since next_in points into input_ and a read would
            // overwrite bytes not yet decoded.
            if (stream.avail_in == 0) {
                if (remaining == 0) return Outcome::declined; // the stream goes on past its data
                const auto read = readMore();
                if (read <= 0) return Outcome::declined;
                stream.next_in = input_.get();
                stream.avail_in = static_cast<uInt>(read);
            }
            stream.next_out = output_.get();
            stream.avail_out = static_cast<uInt>(chunkSize);
            status = ::inflate(&stream, Z_NO_FLUSH);
            if (status != Z_OK && status != Z_STREAM_END) return Outcome::declined;
            const auto produced = chunkSize - stream.avail_out;
            // inflate may take input without giving output yet, for instance while reading a
            // block's code tables.
            if (produced > 0) {
                if (auto outcome = put(output_.get(), produced); !outcome || *outcome != Outcome::written) return outcome;
            }
        }
        // Bytes after the stream, within the entry's recorded size.
        if (stream.avail_in != 0 || remaining != 0) return Outcome::declined;
    }
    // Catches output that is too short or altered. An empty stored entry skips the loop and passes
    // with size 0 and CRC 0.
    if (written != record.uncompressedSize || crc != record.crc32) return Outcome::declined;
    return Outcome::written;
}

} // namespace talvermin::ditto
