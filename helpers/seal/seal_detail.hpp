#pragma once
// What the signing scan (seal.cpp) and the verifier (seal_verifier.cpp) share: how a bundle is
// walked, and what an item's mode says.

#include <filesystem>
#include <sys/stat.h>

#include "key_order_walk.hpp"

namespace talvermin::seal::detail {

inline bool isExecutable(mode_t mode) { return (mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0; }
inline bool writableByOthers(mode_t mode) { return (mode & (S_IWGRP | S_IWOTH)) != 0; }

// A bundle's walk stops at the first item it cannot read, with the reason as an exception:
// std::filesystem::filesystem_error for a folder, std::system_error ("Could not inspect ...")
// for an item, std::runtime_error ("KEY: changed while the bundle was being read") for an item
// that is not what its folder listed.
class BundleVisitor : public helpers::KeyOrderVisitor {
public:
    [[noreturn]] void failed(const helpers::WalkFailure& failure) override;
};

// Walks everything below `bundle` but its seal folder, in key order; `bundle` is taken as given
// (a link to it followed). Every item must be reachable by its whole path, by which its digest
// is taken later.
void walkBundle(const std::filesystem::path& bundle, BundleVisitor& visitor);

} // namespace talvermin::seal::detail
