/*
 * Builds zip files in two ways. ZipBuilder queues entries in memory and hands them to libarchive
 * when write is called. The functions in namespace zip put the bytes together themselves: stored
 * or deflated makes an Entry, other functions or the caller may alter it, and layOut turns a list
 * of them into an Archive, whose bytes() adds the end record. Entries have to be altered before
 * layOut, which writes their headers out as strings; after that, changes go into the Archive's own
 * parts.
 */
#include "zip_builder.hpp"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <zlib.h>

namespace fs = std::filesystem;

namespace talvermin::test {

ZipBuilder& ZipBuilder::file(std::string name, std::string content, unsigned mode) {
    entries_.push_back({Entry::Kind::file, std::move(name), std::move(content), mode});
    return *this;
}

ZipBuilder& ZipBuilder::folder(std::string name, unsigned mode) {
    entries_.push_back({Entry::Kind::folder, std::move(name), {}, mode});
    return *this;
}

ZipBuilder& ZipBuilder::symlink(std::string name, std::string target) {
    // The link's target travels in content, from where write hands it over as the link target and
    // not as file data.
    entries_.push_back({Entry::Kind::symlink, std::move(name), std::move(target), 0777});
    return *this;
}

ZipBuilder& ZipBuilder::tree(const fs::path& root) {
    auto add = [&](const fs::path& path) {
        // For root /tmp/a/site, the file /tmp/a/site/x.txt is named "site/x.txt". A root ending in
        // a slash would be its own parent, and "site/" would be missing from the names.
        const auto name = path.lexically_relative(root.parent_path()).generic_string();
        // Does not follow links, so a link to a folder is stored as a link; the recursive iterator
        // does not enter it either.
        const auto status = fs::symlink_status(path);
        const auto mode = static_cast<unsigned>(status.permissions()) & 07777;
        if (fs::is_symlink(status)) {
            symlink(name, fs::read_symlink(path).string());
        } else if (fs::is_directory(status)) {
            folder(name + "/", mode);
        } else {
            std::ifstream in(path, std::ios::binary);
            file(name, std::string(std::istreambuf_iterator<char>(in), {}), mode);
        }
    };
    add(root);
    for (const auto& entry : fs::recursive_directory_iterator(root)) add(entry.path());
    return *this;
}

void ZipBuilder::write(const fs::path& zip) const {
    std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(), &archive_write_free);
    archive_write_set_format_zip(writer.get());
    if (archive_write_open_filename(writer.get(), zip.c_str()) != ARCHIVE_OK) {
        throw std::runtime_error("cannot write " + zip.string());
    }
    for (const auto& item : entries_) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), &archive_entry_free);
        archive_entry_set_pathname(entry.get(), item.name.c_str());
        // A fixed time, so that the archive does not depend on when the test runs.
        archive_entry_set_mtime(entry.get(), 1700000000, 0);
        switch (item.kind) {
        case Entry::Kind::file:
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            // The size must be known before the header is written, as the data follows it.
            archive_entry_set_size(entry.get(), static_cast<la_int64_t>(item.content.size()));
            break;
        case Entry::Kind::folder:
            archive_entry_set_filetype(entry.get(), AE_IFDIR);
            break;
        case Entry::Kind::symlink:
            archive_entry_set_filetype(entry.get(), AE_IFLNK);
            archive_entry_set_symlink(entry.get(), item.content.c_str());
            break;
        }
        archive_entry_set_perm(entry.get(), item.mode);
        // Warnings from libarchive throw as well, since anything but ARCHIVE_OK counts as failure.
        if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK) {
            throw std::runtime_error(std::string("zip entry: ") + archive_error_string(writer.get()));
        }
        if (item.kind == Entry::Kind::file && !item.content.empty()) {
            archive_write_data(writer.get(), item.content.data(), item.content.size());
        }
    }
    // Closing is what writes the central directory; without it the entries would have no index.
    archive_write_close(writer.get());
}

namespace zip {

// The low byte comes first: 0x0314 becomes 14 03. u32 and u64 put their low half first in the same
// way.
std::string u16(std::uint16_t value) { return {static_cast<char>(value & 0xff), static_cast<char>(value >> 8)}; }
std::string u32(std::uint32_t value) { return u16(value & 0xffff) + u16(static_cast<std::uint16_t>(value >> 16)); }
std::string u64(std::uint64_t value) { return u32(value & 0xffffffff) + u32(static_cast<std::uint32_t>(value >> 32)); }

std::uint32_t crc32(std::string_view bytes) {
    return static_cast<std::uint32_t>(
        ::crc32_z(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

std::string deflate(std::string_view bytes, int level) {
    z_stream stream{};
    // Negative window bits ask zlib for a raw stream, here with a window of 2^15 bytes; a positive
    // 15 would add the zlib header and trailer.
    if (deflateInit2(&stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    // Made only after a successful init, so deflateEnd runs once on return and on a throw.
    const std::unique_ptr<z_stream, int (*)(z_stream*)> closer(&stream, deflateEnd);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    std::string out;
    // Z_OK under Z_FINISH means the buffer filled up before the end, so the loop calls again with
    // an empty one. If 65000 of the 65536 bytes are still free, 536 are appended.
    for (int result = Z_OK; result != Z_STREAM_END;) {
        char buffer[1 << 16];
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        result = ::deflate(&stream, Z_FINISH);
        if (result != Z_OK && result != Z_STREAM_END) throw std::runtime_error("deflate failed");
        out.append(buffer, sizeof buffer - stream.avail_out);
    }
    return out;
}

std::string extraField(std::uint16_t id, std::string_view data) {
    // Id 1 with data "abc" gives 01 00 03 00 and then the three letters. The size counts the data
    // without these four leading bytes.
    return u16(id) + u16(static_cast<std::uint16_t>(data.size())) + std::string(data);
}

Entry stored(std::string name, std::string content) {
    Entry entry;
    entry.name = std::move(name);
    entry.crc = crc32(content);
    entry.compressedSize = entry.size = static_cast<std::uint32_t>(content.size());
    // Moved last, because the crc and the sizes are taken from content.
    entry.data = std::move(content);
    return entry;
}

Entry deflated(std::string name, std::string content, int level) {
    Entry entry = stored(std::move(name), {});
    entry.method = 8;
    // The crc and size describe the content before compression; only compressedSize describes the
    // stream in data.
    entry.crc = crc32(content);
    entry.size = static_cast<std::uint32_t>(content.size());
    entry.data = deflate(content, level);
    entry.compressedSize = static_cast<std::uint32_t>(entry.data.size());
    return entry;
}

Entry asZipfileWrites(Entry entry) {
    // The high byte, 3, is Unix and the low byte, 0x14 = 20, is version 2.0.
    entry.versionMadeBy = 0x0314;
    entry.externalAttributes = 0600u << 16;
    const bool ascii = std::all_of(entry.name.begin(), entry.name.end(), [](char c) { return (c & 0x80) == 0; });
    if (!ascii) entry.flags |= 0x800;
    return entry;
}

Entry streamed(Entry entry) {
    entry.flags |= 0x8;
    // Only the local header gets zeros; the directory record keeps the real values. The trailer
    // copies those values now, so the crc and sizes must be final before this call.
    entry.local.crc = entry.local.compressedSize = entry.local.size = 0;
    entry.trailer = "PK\x07\x08" + u32(entry.crc) + u32(entry.compressedSize) + u32(entry.size);
    return entry;
}

std::string localHeader(const Entry& entry) {
    // value_or tells an override of 0 from none at all, which streamed relies on. The fixed part
    // is 30 bytes, so a name of 5 bytes without an extra field makes a header of 35.
    return "PK\x03\x04" + u16(entry.versionNeeded) + u16(entry.flags) + u16(entry.local.method.value_or(entry.method)) +
           u16(entry.time) + u16(entry.date) + u32(entry.local.crc.value_or(entry.crc)) +
           u32(entry.local.compressedSize.value_or(entry.compressedSize)) + u32(entry.local.size.value_or(entry.size)) +
           u16(static_cast<std::uint16_t>(entry.name.size())) + u16(static_cast<std::uint16_t>(entry.localExtra.size())) +
           entry.name + entry.localExtra;
}

std::string centralRecord(const Entry& entry, std::uint32_t offset) {
    return "PK\x01\x02" + u16(entry.versionMadeBy) + u16(entry.versionNeeded) + u16(entry.flags) + u16(entry.method) +
           u16(entry.time) + u16(entry.date) + u32(entry.crc) + u32(entry.compressedSize) + u32(entry.size) +
           u16(static_cast<std::uint16_t>(entry.name.size())) + u16(static_cast<std::uint16_t>(entry.centralExtra.size())) +
           u16(0) + u16(0) + u16(0) + u32(entry.externalAttributes) + u32(offset) + entry.name + entry.centralExtra;
}

std::string endRecord(std::size_t entries, std::size_t directorySize, std::size_t directoryOffset, std::string_view comment) {
    const auto count = u16(static_cast<std::uint16_t>(entries));
    // The count appears twice, for this disk and for the whole archive, which are the same in a
    // single file.
    return "PK\x05\x06" + u16(0) + u16(0) + count + count + u32(static_cast<std::uint32_t>(directorySize)) +
           u32(static_cast<std::uint32_t>(directoryOffset)) + u16(static_cast<std::uint16_t>(comment.size())) +
           std::string(comment);
}

std::string Archive::directory() const {
    std::string joined;
    for (const auto& record : records) joined += record;
    return joined;
}

std::string Archive::bytes() const {
    const auto listed = directory();
    // Count, size and offset are worked out on each call, so they follow changes to body and
    // records. The offsets inside the records stay as layOut wrote them.
    return body + listed + endRecord(records.size(), listed.size(), body.size(), comment);
}

Archive layOut(const std::vector<Entry>& entries) {
    Archive archive;
    for (const auto& entry : entries) {
        // The record is made before the body grows, so body.size() is where this entry starts. A
        // stored first entry named "a" with 3 bytes of data takes 31 + 3 = 34 bytes, and the
        // second record points at 34.
        archive.records.push_back(centralRecord(entry, static_cast<std::uint32_t>(archive.body.size())));
        archive.body += localHeader(entry) + entry.data + entry.trailer;
    }
    return archive;
}

} // namespace zip
} // namespace talvermin::test
