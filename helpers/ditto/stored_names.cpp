#include "stored_names.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <sys/types.h>
#include <zlib.h>

namespace talvermin::ditto {
namespace {

constexpr std::size_t fixedPart = 30;
constexpr unsigned unicodePath = 0x7075;
// The kind of extra field the name and a Unicode Path field not used are moved into: no
// archiver writes it, so that libarchive passes over it.
constexpr unsigned setAside = 0x4e54;

unsigned le16(const unsigned char* p) { return static_cast<unsigned>(p[0] | p[1] << 8); }
std::uint32_t le32(const unsigned char* p) { return le16(p) | static_cast<std::uint32_t>(le16(p + 2)) << 16; }
void put16(unsigned char* p, std::size_t value) {
    p[0] = static_cast<unsigned char>(value);
    p[1] = static_cast<unsigned char>(value >> 8);
}

// The header's length from its fixed part.
std::size_t lengthOf(const unsigned char* header) { return fixedPart + le16(header + 26) + le16(header + 28); }

// Rewrites one whole local header in place.
void present(unsigned char* header) {
    if (std::memcmp(header, "PK\3\4", 4) != 0) return;
    header[7] &= static_cast<unsigned char>(~0x08); // flag bit 11: the name is UTF-8
    const std::size_t nameLength = le16(header + 26);
    const std::size_t extraLength = le16(header + 28);
    unsigned char* const name = header + fixedPart;
    unsigned char* const extra = name + nameLength;
    // libarchive takes each Unicode Path field whose CRC-32 matches the name it has at that
    // point: only the first such field is used here, and every other one is set aside.
    std::optional<std::uint32_t> nameCrc;
    std::size_t chosen = extraLength;
    for (std::size_t at = 0; at + 4 <= extraLength;) {
        const std::size_t length = le16(extra + at + 2);
        if (at + 4 + length > extraLength) break;
        if (le16(extra + at) == unicodePath) {
            if (!nameCrc) nameCrc = static_cast<std::uint32_t>(::crc32(0, name, static_cast<uInt>(nameLength)));
            const bool matches = length >= 5 && le32(extra + at + 5) == *nameCrc;
            // The name and the field swap places; the header must still be able to say how long
            // its extra field then is.
            if (matches && chosen == extraLength && extraLength - (length - 5) + nameLength <= 0xFFFF) chosen = at;
            else put16(extra + at, setAside);
        }
        at += 4 + length;
    }
    if (chosen == extraLength) return;
    std::vector<unsigned char> before(name, extra + extraLength);
    const unsigned char* const field = before.data() + nameLength + chosen;
    const std::size_t fieldLength = le16(field + 2);
    const std::size_t unicodeLength = fieldLength - 5;
    const std::size_t afterField = chosen + 4 + fieldLength;
    unsigned char* out = name;
    out = std::copy_n(field + 9, unicodeLength, out);                                   // the name
    out = std::copy_n(before.data() + nameLength, chosen, out);                          // the extra fields before
    out = std::copy_n(before.data() + nameLength + afterField, extraLength - afterField, out); // and after
    put16(out, setAside);
    put16(out + 2, nameLength + 5);
    out = std::copy_n(field + 4, 5, out + 4); // the field's version and CRC-32
    std::copy_n(before.data(), nameLength, out);
    put16(header + 26, unicodeLength);
    put16(header + 28, extraLength - unicodeLength + nameLength);
}

} // namespace

std::size_t presentStoredNames(const ArchiveSource& source, const LocalHeaders& headers, unsigned char* bytes,
                               std::size_t count, std::int64_t offset) {
    const auto end = offset + static_cast<std::int64_t>(count);
    for (auto it = std::lower_bound(headers.begin(), headers.end(), offset); it != headers.end() && *it < end; ++it) {
        const std::int64_t at = *it;
        unsigned char* const header = bytes + (at - offset);
        if (at + static_cast<std::int64_t>(fixedPart) <= end && at + static_cast<std::int64_t>(lengthOf(header)) <= end) {
            present(header); // the usual case: the whole header is in what was read
            continue;
        }
        if (at > offset) return static_cast<std::size_t>(at - offset);
        // The reader is shown too little to hold it: rewritten whole on the side.
        std::array<unsigned char, fixedPart> fixed{};
        if (source.readAt(fixed.data(), fixed.size(), at) != static_cast<ssize_t>(fixed.size())) break;
        std::vector<unsigned char> whole(lengthOf(fixed.data()));
        std::size_t filled = 0;
        while (filled < whole.size()) {
            const auto read = source.readAt(whole.data() + filled, whole.size() - filled, at + static_cast<std::int64_t>(filled));
            if (read <= 0) break;
            filled += static_cast<std::size_t>(read);
        }
        if (filled < whole.size()) break; // the archive ends inside it: libarchive says so
        present(whole.data());
        std::memcpy(header, whole.data(), count);
        break;
    }
    return count;
}

} // namespace talvermin::ditto
