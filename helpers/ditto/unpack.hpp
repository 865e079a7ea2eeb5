#pragma once
// Unpacking a zip archive into a folder, the work behind "ditto -xk".
//
// Keeps folders, files with their permission bits (never setuid, setgid or sticky, never
// writable by group or others) and symbolic links; skips __MACOSX/. Entry names are read as
// UTF-8 whatever the caller's locale and written byte for byte as the archive stores them
// (never normalised: a decomposed name stays decomposed). An entry that is absolute, climbs
// with "..", repeats an earlier name, is of another kind, or would be written through a
// symbolic link fails the whole unpacking: nothing is ever written outside the destination.
// Entries whose data share bytes of the archive (a zip bomb), entries compressed with
// Deflate64, and a total size beyond the free space of the destination's file system fail it
// before anything is written; no entry unpacks to more than it declares, and where the archive
// declares no sizes (it has no directory) the files together stop at that free space.

#include <filesystem>
#include <optional>
#include <string_view>

#include "problem.hpp"

namespace talvermin::ditto {

// Both return nothing on success, else why the unpacking failed. The destination is created if
// missing; after a failure it holds part of what the archive would have put there (nothing,
// when the archive was refused before anything was written). The problem is the one of the
// earliest failing entry, as if entries were unpacked one after another (files are written on
// all cores).
std::optional<helpers::Problem> unpackZipFile(const std::filesystem::path& archive, const std::filesystem::path& destination);
std::optional<helpers::Problem> unpackZipBytes(std::string_view bytes, const std::filesystem::path& destination);

} // namespace talvermin::ditto
