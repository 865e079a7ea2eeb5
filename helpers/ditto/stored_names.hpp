#pragma once
// Names as the archive stores them, byte for byte. libarchive converts a name its entry's header
// marks as UTF-8 (general purpose flag bit 11, or an Info-ZIP Unicode Path extra field, 0x7075)
// into the Unicode normal form NFC on Linux: a decomposed "Cafe\u0301.txt" would be written
// composed, and a signed bundle holding it would then fail its seal. So libarchive is shown each
// entry's local header with that mark taken off, which makes it take the name's bytes as they
// are (in the UTF-8 locale the readers run in, as UTF-8, checked as such), and the link
// target's too. A Unicode Path field that libarchive would have used instead of the name (its
// CRC-32 is that of the name) takes the name's place in the header; the name, with the field's
// version and CRC-32, goes into an extra field of a kind nobody reads, so that the header keeps
// its length and everything after it stays where it was.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "central_directory.hpp"

namespace talvermin::ditto {

// Where the local headers of the entries a reader lists lie, in increasing order.
using LocalHeaders = std::vector<std::int64_t>;

// Rewrites the local headers at `headers` that `bytes` (`count` bytes read at `offset` of the
// archive) hold, and returns how many of the bytes to hand on: a header that the read cuts is
// left for the next read, which starts with it. Only a header that no read could hold whole
// (the reader is shown no more of the archive) is read whole from `source` on the side.
std::size_t presentStoredNames(const ArchiveSource& source, const LocalHeaders& headers, unsigned char* bytes,
                               std::size_t count, std::int64_t offset);

} // namespace talvermin::ditto
