// ditto -xk ARCHIVE DEST: unpacks a zip archive into DEST (created if missing); see unpack.hpp
// for what is kept and what fails the whole unpacking.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>

#include "unpack.hpp"

int main(int argc, char** argv) {
    if (argc != 4 || std::strcmp(argv[1], "-xk") != 0) {
        std::fprintf(stderr, "usage: ditto -xk ARCHIVE DEST\n");
        return 2;
    }
    // Every entry's time goes through the local time zone; without TZ the C library checks
    // /etc/localtime again on each conversion, under a lock that the unpacking threads share.
    // Naming the same zone explicitly reads it once.
    ::setenv("TZ", ":/etc/localtime", 0);
    // One heap lets the writing threads reuse what the header pass let go instead of growing
    // an arena each. The readers opened for each run of entries take and return blocks of a
    // few hundred KiB: from the heap, they are reused rather than mapped and unmapped each time.
    ::mallopt(M_ARENA_MAX, 1);
    ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
    const auto problem = talvermin::ditto::unpackZipFile(argv[2], argv[3]);
    if (!problem) return 0;
    // One line: libarchive's own words may end in line breaks of their own.
    auto line = problem->reason;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
    std::fprintf(stderr, "ditto: %s\n", line.c_str());
    return 1;
}
