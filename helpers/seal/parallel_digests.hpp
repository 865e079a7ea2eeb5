#pragma once
// The SHA-256 of many files of a bundle at once, on all cores (at most eight threads, started
// for each call and joined before it returns), each file read once, in pieces of 1 MiB, into
// its thread's own buffer.

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <sys/types.h>

#include "code_resources.hpp"

namespace talvermin::seal {

// A regular file a walk found, and its digest once taken.
struct FoundFile {
    std::string key; // below the bundle
    dev_t device;    // as the walk found it: what is read must be that same file
    ino_t inode;
    mode_t mode;
    Sha256 digest{};
};

// Files digested at once: enough for all cores to keep busy, few enough to hold in memory
// however large the bundle.
inline constexpr std::size_t digestBatchSize = 1024;

// Fills in every file's digest. A file is opened by its path below `bundle` without following
// a link and must still be what the walk found: a file swapped for a link or a device while
// the bundle is read is neither followed nor taken for what was sealed. Throws the error of
// the first failing file in the given order, as hashing one file after another would.
void digestFiles(const std::filesystem::path& bundle, std::span<FoundFile> files);

} // namespace talvermin::seal
