/*
 * Gathers what a seal records about a bundle, together with the special files and the entries
 * others may write. The walk hands items to a visitor, whose failure handler turns walk errors
 * into exceptions. The collector in scanBundle enters each regular file in the map at once with a
 * zero digest and queues it; full batches are hashed during the walk, the remainder after it, and
 * the digests are copied back into the map.
 */
#include "seal.hpp"

#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "parallel_digests.hpp"
#include "seal_detail.hpp"
#include "talvermin/system/file_descriptor.hpp"
#include "talvermin/system/file_error.hpp"
#include "talvermin/text/text.hpp"

namespace fs = std::filesystem;

namespace talvermin::seal {

// Decided by the path's extension alone, in any letter case, without looking at the disk.
std::string sealFolder(const fs::path& bundle) {
    // Only a framework keeps its seal at the top; any other bundle keeps it in Contents (which
    // must then be a real folder for its seal folder to be one).
    return text::lowercased(bundle.extension().string()) == ".framework" ? "_CodeSignature" : "Contents/_CodeSignature";
}

void detail::BundleVisitor::failed(const helpers::WalkFailure& failure) {
    const std::error_code error(failure.error, std::generic_category());
    switch (failure.step) {
    case helpers::WalkFailure::Step::openFolder:
        throw fs::filesystem_error("directory iterator cannot open directory", failure.path, error);
    case helpers::WalkFailure::Step::readFolder:
        throw fs::filesystem_error("directory iterator cannot advance", failure.path, error);
    case helpers::WalkFailure::Step::inspect:
        // throwFileError is passed no error code, so the one the walk saved goes back into errno
        // first.
        errno = failure.error;
        throwFileError("inspect", failure.path);
    case helpers::WalkFailure::Step::changed:
        break;
    }
    throw std::runtime_error(failure.key + ": changed while the bundle was being read");
}

void detail::walkBundle(const fs::path& bundle, BundleVisitor& visitor) {
    const FileDescriptor top(::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top) {
        throw fs::filesystem_error("directory iterator cannot open directory", bundle,
                                   std::error_code(errno, std::generic_category()));
    }
    helpers::walkInKeyOrder(top.get(), bundle, visitor, {.excluded = sealFolder(bundle) + "/", .reachableByPath = true});
}

BundleScan scanBundle(const fs::path& bundle) {
    struct Collector final : detail::BundleVisitor {
        explicit Collector(const fs::path& folder) : bundle(folder) {}
        const fs::path& bundle;
        BundleScan scan;
        std::vector<FoundFile> pending;
        // Runs parallel to pending, index by index. The pointers stay valid while the walk adds
        // items because std::map never moves its elements on insertion.
        std::vector<Sha256*> results; // where each pending file's digest goes

        void visit(const helpers::WalkedItem& item) override {
            const auto& info = *item.info;
            const auto mode = info.st_mode;
            if (S_ISLNK(mode)) {
                scan.items.insert_or_assign(item.key, SealedItem{SealedItem::Kind::symlink, {}, false,
                                                                 fs::read_symlink(bundle / item.key).string()});
            } else if (S_ISREG(mode)) {
                auto& sealed = scan.items[item.key] = SealedItem{SealedItem::Kind::file, {}, detail::isExecutable(mode), {}};
                pending.push_back({item.key, info.st_dev, info.st_ino, mode});
                results.push_back(&sealed.sha256);
                // Bounds the queue: 2500 files are hashed as two batches of 1024 during the walk
                // and 452 at the end.
                if (pending.size() >= digestBatchSize) flush();
            } else if (!S_ISDIR(mode)) {
                scan.specialFiles.push_back(item.key);
            }
            // Links are left out because Linux reports their mode as writable by everyone, which
            // would list them all.
            if (!S_ISLNK(mode) && detail::writableByOthers(mode)) scan.writableByOthers.push_back(item.key);
        }
        void flush() {
            digestFiles(bundle, pending);
            for (std::size_t i = 0; i < pending.size(); ++i) *results[i] = pending[i].digest;
            pending.clear();
            results.clear();
        }
    } collector(bundle);
    try {
        detail::walkBundle(bundle, collector);
    } catch (...) {
        // Files still queued were visited before the walk failed. If hashing one of them throws,
        // that exception replaces the walk's; otherwise the walk's own is rethrown.
        collector.flush(); // an earlier file's error comes first
        throw;
    }
    collector.flush();
    // The explicit move is needed because a member of a local object is not moved implicitly on
    // return; without it the whole map would be copied.
    return std::move(collector.scan);
}

} // namespace talvermin::seal
