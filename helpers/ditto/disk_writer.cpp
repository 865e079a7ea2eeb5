/*
 * Builds the unpacked tree in stages: folders and links are made and file names reserved, then
 * file contents are written, and last the folders get their final modes and times. Each new name
 * first has its parents checked against the set of names laid out so far, which also catches
 * duplicate files. File bytes pass through one buffer per writer, charged to a budget if there is
 * one, and reach the disk at explicit offsets. The folder stage has to come last, since a folder
 * may end up without write access and adding files changes its time.
 */
#include "disk_writer.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "talvermin/platform/files.hpp"

namespace talvermin::ditto {

using helpers::Problem;

namespace {

constexpr std::size_t writeSize = 256 << 10;

// Reads errno, so it must be called before anything else can change it.
Problem systemFailure(const std::string& name, const char* what) {
    return Problem{name + ": " + what + ": " + std::strerror(errno)};
}

Problem notAFolder(const std::string& name, const struct stat& info) {
    return Problem{S_ISLNK(info.st_mode) ? name + ": cannot write through a symbolic link" : name + ": not a folder"};
}

// Makes the folder, or accepts one already there if it is a real folder (never a link).
std::optional<Problem> makeOrFindFolder(const std::string& key, mode_t mode) {
    // Creating first and looking only on EEXIST leaves the kernel to decide whether the name was
    // free. `mode` applies to a new folder only; one already there keeps its own.
    if (::mkdir(key.c_str(), mode) == 0) return std::nullopt;
    if (errno != EEXIST) return systemFailure(key, "cannot create folder");
    struct stat info {};
    if (::lstat(key.c_str(), &info) != 0) return systemFailure(key, "cannot inspect");
    if (!S_ISDIR(info.st_mode)) return notAFolder(key, info);
    return std::nullopt;
}

Problem notAFolderBelow(const std::string& key, std::size_t length) {
    return Problem{key.substr(0, length) + ": cannot write below what is not a folder"};
}

} // namespace

std::optional<Problem> DiskWriter::parentsOf(const std::string& key) {
    const auto slash = key.rfind('/');
    if (slash == std::string::npos || slash == 0) return std::nullopt; // the destination itself
    // Mostly the parent is known already: one name to look up.
    if (const auto isFolder = known_.find(digest_(std::string_view(key).substr(0, slash)))) {
        if (!*isFolder) return notAFolderBelow(key, slash);
        return std::nullopt;
    }
    // Else the folders from the deepest one known down are made one after another: a loop, not
    // a call per folder, since a name may nest tens of thousands of folders deep.
    const auto folders = digest_.folders(key);
    // `folders` runs from the outermost inwards. For "a/b/c/f" with only "a" known, `missing`
    // drops from 3 to 1, and the loop below makes "a/b" and then "a/b/c".
    auto missing = folders.size();
    while (missing > 0) {
        const auto& folder = folders[missing - 1];
        const auto isFolder = known_.find(folder.digest);
        if (!isFolder) {
            --missing;
            continue;
        }
        // An earlier entry put a file or link at this name, so nothing can go below it.
        if (!*isFolder) return notAFolderBelow(key, folder.length);
        break;
    }
    for (auto at = missing; at < folders.size(); ++at) {
        // Not made here: a folder made for an entry without one of its own, or one already there.
        if (auto problem = makeOrFindFolder(key.substr(0, folders[at].length), 0755)) return problem;
        remember(folders[at].digest, Kind::folder);
    }
    return std::nullopt;
}

std::optional<Problem> DiskWriter::folder(const Name& name, mode_t mode, timespec modified) {
    const auto& key = name.key;
    if (auto problem = parentsOf(key)) return problem;
    // The folder may be known already because an entry below it came first; then only its mode and
    // time remain to be set.
    if (const auto isFolder = known_.find(name.digest); !isFolder) {
        // Owner access until finish() gives it its own mode, so that its entries can be written.
        if (auto problem = makeOrFindFolder(key, 0700)) return problem;
        remember(name.digest, Kind::folder);
    } else if (!*isFolder) {
        return Problem{key + ": already exists and is not a folder"};
    }
    // A folder listed twice is recorded twice, and the later listing wins in `finish`.
    fixes_.push_back({key, mode, modified});
    return std::nullopt;
}

std::optional<Problem> DiskWriter::link(const Name& name, const std::string& target, timespec modified) {
    const auto& key = name.key;
    if (auto problem = parentsOf(key)) return problem;
    if (::symlink(target.c_str(), key.c_str()) != 0) return systemFailure(key, "cannot create link");
    // Remembered as no folder, so that a later entry below the link is refused by `parentsOf`.
    remember(name.digest, Kind::other);
    // These times go on the link itself, not its target; failing to set them does not fail the
    // entry.
    const timespec times[2] = {modified, modified};
    ::utimensat(AT_FDCWD, key.c_str(), times, AT_SYMLINK_NOFOLLOW);
    return std::nullopt;
}

// Makes no file on disk, it only claims the name. A second entry of the same name is refused here,
// while a file that was on disk beforehand is met in `FileWriter::begin`.
std::optional<Problem> DiskWriter::admitFile(const Name& name) {
    if (auto problem = parentsOf(name.key)) return problem;
    if (!remember(name.digest, Kind::other)) return Problem{name.key + ": already exists"};
    return std::nullopt;
}

std::optional<DiskWriter::Kind> DiskWriter::kindOf(const NameDigest& digest) const {
    const auto isFolder = known_.find(digest);
    if (!isFolder) return std::nullopt;
    return *isFolder ? Kind::folder : Kind::other;
}

bool DiskWriter::remember(const NameDigest& digest, Kind kind) { return known_.insert(digest, kind == Kind::folder); }

// The list of folders to fix is kept for `finish`, but `kindOf` knows no names from here on.
void DiskWriter::endLayout() { known_.clear(); }

std::optional<Problem> FileWriter::begin(const std::string& key, mode_t mode, timespec modified) {
    // Never through a link, never over anything already there.
    // Made with its own mode where the mask leaves it whole, which spares a change of mode;
    // the descriptor may write whatever that mode is.
    file_ = platform::openBeneath(AT_FDCWD, key, O_WRONLY | O_CREAT | O_EXCL, (mode & umask_) == 0 ? mode : 0600);
    if (!file_) return systemFailure(key, "cannot create");
    key_ = key;
    mode_ = mode;
    modified_ = modified;
    // Clearing keeps the buffer's memory, so a writer used for many files allocates it once.
    buffer_.clear();
    buffer_.reserve(writeSize);
    bufferOffset_ = 0;
    // Bytes of the file before stay charged to the budget; only the count that `restart` could
    // give back begins anew.
    taken_ = 0;
    return std::nullopt;
}

// A write may be cut short, so pointer, size and offset advance by what was written. Afterwards
// `bufferOffset_` lies just past the last byte, where a contiguous write goes on.
std::optional<Problem> FileWriter::flush() {
    const char* data = buffer_.data();
    std::size_t size = buffer_.size();
    while (size > 0) {
        const ssize_t written = ::pwrite(file_.get(), data, size, bufferOffset_);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            // A write of zero bytes sets no errno, so one is supplied for the message.
            if (written == 0) errno = ENOSPC;
            return systemFailure(key_, "cannot write");
        }
        data += written;
        size -= static_cast<std::size_t>(written);
        bufferOffset_ += written;
    }
    buffer_.clear();
    return std::nullopt;
}

std::optional<Problem> FileWriter::write(const void* data, std::size_t size, std::int64_t offset) {
    if (budget_ != nullptr) {
        if (!budget_->take(static_cast<std::int64_t>(size))) return Problem{budget_->exceeded()};
        taken_ += static_cast<std::int64_t>(size);
    }
    // The buffer holds one contiguous run. With 200,000 bytes from offset 0, another 100,000 at
    // 200,000 would pass 262,144, so the first run is flushed and a new one starts at 200,000. A
    // jump in the offset does the same.
    if (offset != bufferOffset_ + static_cast<std::int64_t>(buffer_.size()) || buffer_.size() + size > writeSize) {
        if (auto problem = flush()) return problem;
        bufferOffset_ = offset;
    }
    const auto* bytes = static_cast<const char*>(data);
    buffer_.insert(buffer_.end(), bytes, bytes + size);
    // A single block larger than the buffer's usual size also ends up here and goes out at once.
    if (buffer_.size() >= writeSize) return flush();
    return std::nullopt;
}

std::optional<Problem> FileWriter::restart() {
    // Bytes not yet flushed are dropped, not written. The descriptor's position needs no reset, as
    // `pwrite` is given its offset.
    buffer_.clear();
    bufferOffset_ = 0;
    if (budget_ != nullptr) budget_->giveBack(taken_); // written again from the start
    taken_ = 0;
    if (::ftruncate(file_.get(), 0) != 0) return systemFailure(key_, "cannot write");
    return std::nullopt;
}

std::optional<Problem> FileWriter::end() {
    if (auto problem = flush()) return problem;
    // Mode 0666 under mask 022 was created as 0600 and gets its real mode here, as `fchmod`
    // ignores the mask; 0644 needs no change.
    if ((mode_ & umask_) != 0 && ::fchmod(file_.get(), mode_) != 0) return systemFailure(key_, "cannot set its mode");
    // Set after the last flush, since writing would move the modification time again.
    const timespec times[2] = {modified_, modified_};
    ::futimens(file_.get(), times);
    // Released first so that the descriptor is not closed twice; `close` can still report a failed
    // write.
    if (::close(file_.release()) != 0) return systemFailure(key_, "cannot write");
    return std::nullopt;
}

std::optional<Problem> DiskWriter::finish() {
    auto depth = [](const FolderFix& fix) { return std::count(fix.key.begin(), fix.key.end(), '/'); };
    // "a/b" comes before "a", whose final mode might bar the way to it. Being stable, the sort
    // keeps repeated listings of a folder in their order.
    std::stable_sort(fixes_.begin(), fixes_.end(), [&](const auto& a, const auto& b) { return depth(a) > depth(b); });
    std::optional<Problem> firstProblem;
    for (const auto& fix : fixes_) {
        const auto folder = platform::openBeneath(AT_FDCWD, fix.key, O_RDONLY | O_DIRECTORY);
        if (!folder || ::fchmod(folder.get(), fix.mode) != 0) {
            // One failure does not stop the rest: the other folders are still fixed and the first
            // problem is returned.
            if (!firstProblem) firstProblem = systemFailure(fix.key, "cannot set its mode");
            continue;
        }
        const timespec times[2] = {fix.modified, fix.modified};
        ::futimens(folder.get(), times);
    }
    // Emptied so that the call from the destructor finds nothing left to do.
    fixes_.clear();
    return firstProblem;
}

} // namespace talvermin::ditto
