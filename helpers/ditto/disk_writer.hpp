#pragma once
// Writes unpacked entries below the current working folder. Every folder it makes or finds
// is remembered, so a parent is checked on disk only once, and a path whose parent is not a
// real folder (a symbolic link, a file) is refused: nothing is ever written through a link.
// Nothing that exists is replaced. Each method returns an empty text, or why it failed.
//
// Files are created in entry order on the caller's thread; their bytes, modes and times are
// written by a thread of its own, in large writes, while the caller unpacks the next entries.
// A write that fails is reported by the next call, before anything the caller finds later, so
// the first failure reported is the one a writer working in entry order would meet first.

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <unordered_map>
#include <vector>

#include "talvermin/system/file_descriptor.hpp"

namespace talvermin::ditto {

class DiskWriter {
public:
    DiskWriter();
    DiskWriter(const DiskWriter&) = delete;
    DiskWriter& operator=(const DiskWriter&) = delete;
    ~DiskWriter();

    // `key` is a normalised relative path without "." or ".." parts.
    std::string folder(const std::string& key, mode_t mode, timespec modified);
    std::string link(const std::string& key, const std::string& target, timespec modified);

    // A regular file: begin, any number of writes, end.
    std::string beginFile(const std::string& key, mode_t mode, timespec modified);
    std::string write(const void* data, std::size_t size, std::int64_t offset);
    std::string endFile();

    // Waits for every file's bytes; the first write that failed, if any.
    std::string drain();
    // After drain(): gives the listed folders their modes and times, deepest first (so that a
    // folder without write access still received its contents). Also done on destruction.
    std::string finish();

private:
    enum class Kind { folder, other };
    using Piece = std::vector<char>;
    struct Job {
        int fd = -1;
        Piece* piece = nullptr; // bytes to write at `offset`, or none
        std::int64_t offset = 0;
        bool last = false; // then set the mode and time, and close
        mode_t mode = 0;
        timespec modified{};
        std::string key;
    };
    std::string parentsOf(const std::string& key);
    std::string submit(bool last);
    std::string writeFailure();
    void writeFiles();

    std::unordered_map<std::string, Kind> known_;
    struct FolderFix {
        std::string key;
        mode_t mode;
        timespec modified;
    };
    std::vector<FolderFix> fixes_;

    // The file being unpacked, collected into large pieces.
    int file_ = -1;
    std::string fileKey_;
    mode_t fileMode_ = 0;
    timespec fileModified_{};
    Piece* piece_ = nullptr;
    std::int64_t pieceOffset_ = 0;

    // Shared with the thread that writes.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Piece> pieces_;
    std::vector<Piece*> free_;
    std::deque<Job> jobs_;
    bool stopping_ = false;
    std::string writeProblem_;
    std::thread writerThread_;
};

} // namespace talvermin::ditto
