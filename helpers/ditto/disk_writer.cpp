#include "disk_writer.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace talvermin::ditto {
namespace {

constexpr std::size_t writeSize = 1 << 20;

std::string systemFailure(const std::string& name, const char* what) {
    return name + ": " + what + ": " + std::strerror(errno);
}

std::string notAFolder(const std::string& name, const struct stat& info) {
    return S_ISLNK(info.st_mode) ? name + ": cannot write through a symbolic link" : name + ": not a folder";
}

} // namespace

std::string DiskWriter::parentsOf(const std::string& key) {
    const auto slash = key.rfind('/');
    if (slash == std::string::npos) return {}; // the destination itself
    const std::string parent = key.substr(0, slash);
    if (const auto found = known_.find(parent); found != known_.end()) {
        return found->second == Kind::folder ? std::string() : parent + ": cannot write below what is not a folder";
    }
    if (auto problem = parentsOf(parent); !problem.empty()) return problem;
    // Not made here: a folder made for an entry without one of its own, or one already there.
    if (::mkdir(parent.c_str(), 0755) != 0) {
        if (errno != EEXIST) return systemFailure(parent, "cannot create folder");
        struct stat info {};
        if (::lstat(parent.c_str(), &info) != 0) return systemFailure(parent, "cannot inspect");
        if (!S_ISDIR(info.st_mode)) return notAFolder(parent, info);
    }
    known_.emplace(parent, Kind::folder);
    return {};
}

std::string DiskWriter::folder(const std::string& key, mode_t mode, timespec modified) {
    if (auto problem = parentsOf(key); !problem.empty()) return problem;
    if (const auto found = known_.find(key); found == known_.end()) {
        // Owner access until finish() gives it its own mode, so that its entries can be written.
        if (::mkdir(key.c_str(), 0700) != 0) {
            if (errno != EEXIST) return systemFailure(key, "cannot create folder");
            struct stat info {};
            if (::lstat(key.c_str(), &info) != 0) return systemFailure(key, "cannot inspect");
            if (!S_ISDIR(info.st_mode)) return notAFolder(key, info);
        }
        known_.emplace(key, Kind::folder);
    } else if (found->second != Kind::folder) {
        return key + ": already exists and is not a folder";
    }
    fixes_.push_back({key, mode, modified});
    return {};
}

std::string DiskWriter::link(const std::string& key, const std::string& target, timespec modified) {
    if (auto problem = parentsOf(key); !problem.empty()) return problem;
    if (::symlink(target.c_str(), key.c_str()) != 0) return systemFailure(key, "cannot create link");
    known_.emplace(key, Kind::other);
    const timespec times[2] = {modified, modified};
    ::utimensat(AT_FDCWD, key.c_str(), times, AT_SYMLINK_NOFOLLOW);
    return {};
}

DiskWriter::DiskWriter() : pieces_(8) {
    for (auto& piece : pieces_) free_.push_back(&piece);
    writerThread_ = std::thread(&DiskWriter::writeFiles, this);
}

DiskWriter::~DiskWriter() {
    drain();
    finish();
}

std::string DiskWriter::writeFailure() {
    std::lock_guard lock(mutex_);
    return writeProblem_;
}

std::string DiskWriter::beginFile(const std::string& key, mode_t mode, timespec modified) {
    if (auto problem = writeFailure(); !problem.empty()) return problem;
    if (auto problem = parentsOf(key); !problem.empty()) return problem;
    // Never through a link, never over anything already there.
    file_ = ::open(key.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file_ < 0) return systemFailure(key, "cannot create");
    known_.emplace(key, Kind::other);
    fileKey_ = key;
    fileMode_ = mode;
    fileModified_ = modified;
    return {};
}

std::string DiskWriter::write(const void* data, std::size_t size, std::int64_t offset) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        if (piece_ != nullptr && offset != pieceOffset_ + static_cast<std::int64_t>(piece_->size())) {
            if (auto problem = submit(false); !problem.empty()) return problem;
        }
        if (piece_ == nullptr) {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return !free_.empty() || !writeProblem_.empty(); });
            if (!writeProblem_.empty()) return writeProblem_;
            piece_ = free_.back();
            free_.pop_back();
            piece_->reserve(std::min(size, writeSize));
            pieceOffset_ = offset;
        }
        const auto count = std::min(size, writeSize - piece_->size());
        piece_->insert(piece_->end(), bytes, bytes + count);
        bytes += count;
        size -= count;
        offset += static_cast<std::int64_t>(count);
        if (piece_->size() == writeSize) {
            if (auto problem = submit(false); !problem.empty()) return problem;
        }
    }
    return {};
}

std::string DiskWriter::endFile() { return submit(true); }

std::string DiskWriter::submit(bool last) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back({file_, piece_, pieceOffset_, last, fileMode_, fileModified_, fileKey_});
    }
    changed_.notify_all();
    piece_ = nullptr;
    if (last) file_ = -1;
    return {};
}

void DiskWriter::writeFiles() {
    for (;;) {
        Job job;
        bool failed = false;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return !jobs_.empty() || stopping_; });
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
            failed = !writeProblem_.empty();
        }
        // After a failure nothing more is written; files are only closed.
        std::string problem;
        if (!failed && job.piece != nullptr) {
            const char* data = job.piece->data();
            std::size_t size = job.piece->size();
            std::int64_t offset = job.offset;
            while (size > 0 && problem.empty()) {
                const ssize_t written = ::pwrite(job.fd, data, size, offset);
                if (written < 0 && errno == EINTR) continue;
                if (written <= 0) {
                    if (written == 0) errno = ENOSPC;
                    problem = systemFailure(job.key, "cannot write");
                    break;
                }
                data += written;
                size -= static_cast<std::size_t>(written);
                offset += written;
            }
        }
        if (job.last) {
            if (!failed && problem.empty()) {
                if (::fchmod(job.fd, job.mode) != 0) problem = systemFailure(job.key, "cannot set its mode");
                const timespec times[2] = {job.modified, job.modified};
                ::futimens(job.fd, times);
            }
            if (::close(job.fd) != 0 && !failed && problem.empty()) problem = systemFailure(job.key, "cannot write");
        }
        {
            std::lock_guard lock(mutex_);
            if (job.piece != nullptr) {
                job.piece->clear();
                free_.push_back(job.piece);
            }
            if (!problem.empty() && writeProblem_.empty()) writeProblem_ = std::move(problem);
        }
        changed_.notify_all();
    }
}

std::string DiskWriter::drain() {
    if (file_ >= 0) submit(true); // a file left part-way by a failure: closed all the same
    if (writerThread_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        writerThread_.join();
    }
    return writeProblem_;
}

std::string DiskWriter::finish() {
    auto depth = [](const FolderFix& fix) { return std::count(fix.key.begin(), fix.key.end(), '/'); };
    std::stable_sort(fixes_.begin(), fixes_.end(), [&](const auto& a, const auto& b) { return depth(a) > depth(b); });
    std::string firstProblem;
    for (const auto& fix : fixes_) {
        FileDescriptor folder(::open(fix.key.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder || ::fchmod(folder.get(), fix.mode) != 0) {
            if (firstProblem.empty()) firstProblem = systemFailure(fix.key, "cannot set its mode");
            continue;
        }
        const timespec times[2] = {fix.modified, fix.modified};
        ::futimens(folder.get(), times);
    }
    fixes_.clear();
    return firstProblem;
}

} // namespace talvermin::ditto
