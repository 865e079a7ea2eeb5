#pragma once
// The data of a plain entry, read straight from the archive in large reads, on the writing
// threads, and inflated with zlib, the decoder libarchive itself uses (ISA-L, three times as
// fast, was tried: it decodes blocks with incomplete Huffman codes that zlib refuses). Only an
// entry that holds no surprise is read this way: one stored or deflated, not encrypted, whose
// own header agrees with its directory record and whose data decodes to exactly the recorded
// size and CRC-32 with nothing after the stream. Anything else is declined, and libarchive reads
// the entry as it always did, so that what it says about a damaged entry, and what it leaves on
// disk, stay the same.

#include <cstdint>
#include <memory>
#include <string>

#include "central_directory.hpp"
#include "disk_writer.hpp"
#include "problem.hpp"

struct z_stream_s;

namespace talvermin::ditto {

class EntryDataReader {
public:
    EntryDataReader();
    ~EntryDataReader();
    EntryDataReader(const EntryDataReader&) = delete;
    EntryDataReader& operator=(const EntryDataReader&) = delete;

    enum class Outcome {
        written,  // the whole file, its bytes checked
        declined, // nothing of it is left written: read it another way
    };
    // Writes the data of the entry of `record`, whose header libarchive has just read and whose
    // size it gave as `listedSize`, through `writer`, which has begun the file. The problem is
    // the writer's, when the file could not be written.
    helpers::Checked<Outcome> write(const ArchiveSource& source, const CentralDirectory::Record& record,
                                    std::int64_t listedSize, FileWriter& writer);

private:
    // Where the entry's data starts, or -1 when its own header holds a surprise.
    std::int64_t dataStart(const ArchiveSource& source, const CentralDirectory::Record& record);
    helpers::Checked<Outcome> copy(const ArchiveSource& source, const CentralDirectory::Record& record, std::int64_t from,
                                   FileWriter& writer);

    std::unique_ptr<z_stream_s> inflater_;
    bool inflaterReady_ = false;
    std::unique_ptr<unsigned char[]> input_;
    std::unique_ptr<unsigned char[]> output_;
};

} // namespace talvermin::ditto
