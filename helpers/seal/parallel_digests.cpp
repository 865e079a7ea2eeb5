/*
 * Hashes a batch of files by letting threads claim indexes from one shared counter, so a thread
 * busy with a large file does not hold up the rest. Each claimed file is reopened, compared with
 * what the walk recorded, and its digest stored in its own element of the span, which needs no
 * lock. Failures go into one record under a mutex and surface only after the threads have joined.
 */
#include "parallel_digests.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "talvermin/system/file_descriptor.hpp"
#include "talvermin/system/file_digest.hpp"
#include "talvermin/system/file_error.hpp"

namespace fs = std::filesystem;

namespace talvermin::seal {
namespace {

// The file the walk found, opened without following a link; throws when something else lies
// there now.
FileDescriptor openAsFound(const fs::path& bundle, const FoundFile& found) {
    const auto path = bundle / found.key;
    // O_NONBLOCK keeps the open from hanging on a fifo put in the file's place; the type check
    // below then rejects it.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file) throwFileError("open", path);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) throwFileError("inspect", path);
    if (!S_ISREG(info.st_mode) || info.st_dev != found.device || info.st_ino != found.inode ||
        info.st_mode != found.mode) {
        throw std::runtime_error(found.key + ": changed while the bundle was being read");
    }
    return file;
}

} // namespace

void digestFiles(const fs::path& bundle, std::span<FoundFile> files) {
    constexpr std::size_t chunkSize = 1 << 20;
    // hardware_concurrency may return 0 when the count is unknown; the clamp turns that into 1.
    const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::size_t failedAt = files.size();
    std::exception_ptr failure;
    auto work = [&] {
        const auto chunk = std::make_unique_for_overwrite<unsigned char[]>(chunkSize);
        for (std::size_t i; (i = next.fetch_add(1)) < files.size();) {
            try {
                const auto file = openAsFound(bundle, files[i]);
                const auto digest = openFileDigest(file.get(), bundle / files[i].key, DigestAlgorithm::sha256,
                                                   std::span(chunk.get(), chunkSize));
                std::copy_n(digest.begin(), std::min(digest.size(), files[i].digest.size()), files[i].digest.begin());
            } catch (...) {
                std::lock_guard lock(mutex);
                // Threads can fail out of order: if file 7 fails before file 3, file 3 still
                // replaces it.
                if (i < failedAt) {
                    failedAt = i;
                    failure = std::current_exception();
                }
            }
        }
    };
    {
        std::vector<std::jthread> helpers;
        // Counts from 1 because the calling thread works too: three files start at most two
        // helpers.
        for (std::size_t t = 1; t < std::min(threads, files.size()); ++t) helpers.emplace_back(work);
        work();
    }
    if (failure) std::rethrow_exception(failure);
}

} // namespace talvermin::seal
