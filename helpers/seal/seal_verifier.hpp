#pragma once
// Comparing a bundle with its seal, and with the seals of the code nested in it.
//
// The bundle is read once, in the byte order of paths, and compared with the seal (and, deep,
// with the seals of its nested code) as both are read, in memory that does not grow with the
// number of files; a seal that does not list its items in that order is read whole first. The
// walk runs on the calling thread, the files' digests are taken on all cores
// (parallel_digests.hpp). Nothing here can be cancelled.

#include <filesystem>
#include <optional>

#include "problem.hpp"

namespace talvermin::seal {

struct VerifyOptions {
    bool deep = false;
    bool strict = false;
};

// What is wrong with the seal; nothing when the bundle verifies. The reason says what is wrong
// on the whole, and the problem's other lines what in particular: those of nested code after
// those of the code it is in, each prefixed "nested code is modified or invalid: NAME: ".
// Problems of one kind come in key order.
// The CMS signature, when present, is checked for integrity only (not trust). Strict also
// refuses unsealed items, special files, links that leave the bundle, anything group or others
// may write, and anything in the seal folder but the seal and its signature as regular files.
std::optional<helpers::Problem> verifySeal(const std::filesystem::path& bundle, VerifyOptions options);

} // namespace talvermin::seal
