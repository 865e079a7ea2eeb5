// ditto -xk ARCHIVE DEST: unpacks a zip archive into DEST (created if missing); see unpack.hpp
// for what is kept and what fails the whole unpacking.
#include <cstdio>
#include <cstring>

#include "unpack.hpp"

int main(int argc, char** argv) {
    if (argc != 4 || std::strcmp(argv[1], "-xk") != 0) {
        std::fprintf(stderr, "usage: ditto -xk ARCHIVE DEST\n");
        return 2;
    }
    const auto reason = talvermin::ditto::unpackZipFile(argv[2], argv[3]);
    if (reason.empty()) return 0;
    std::fprintf(stderr, "ditto: %s\n", reason.c_str());
    return 1;
}
