#include "talvermin/net/download_controller.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

#include "curl_transfer.hpp"
#include "talvermin/net/transfer_error.hpp"
#include "talvermin/system/file_descriptor.hpp"
#include "talvermin/system/file_digest.hpp"
#include "talvermin/system/file_error.hpp"
#include "talvermin/system/installer_step_error.hpp"

namespace talvermin {
namespace {

// Collects the body into large pieces that a thread of its own writes and hashes, so that the
// transfer thread only copies: the SHA-512 then costs the transfer nothing on a second core.
class PartialFile {
public:
    PartialFile(const std::filesystem::path& destination, bool computeSHA512) {
        if (computeSHA512) digest_.emplace(DigestAlgorithm::sha512);
        std::string pattern = (destination.parent_path() / ("." + destination.filename().string() + ".part-XXXXXX"));
        FileDescriptor fd(::mkostemp(pattern.data(), O_CLOEXEC));
        if (!fd) throwFileError("create a file in", destination.parent_path());
        fd_ = std::move(fd);
        path_ = pattern;
        for (auto& piece : pieces_) {
            piece.reserve(pieceSize);
            free_.push_back(&piece);
        }
        worker_ = std::thread(&PartialFile::writeAndHash, this);
    }
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;
    ~PartialFile() {
        drain();
        if (!path_.empty()) ::unlink(path_.c_str());
    }

    // False once a write has failed (throwWriteError tells why).
    bool append(const char* data, std::size_t size) {
        while (size > 0) {
            if (current_ == nullptr && !(current_ = takeFree())) return false;
            const auto room = std::min(size, pieceSize - current_->size());
            current_->insert(current_->end(), data, data + room);
            data += room;
            size -= room;
            if (current_->size() == pieceSize) submit();
        }
        std::lock_guard lock(mutex_);
        return writeErrno_ == 0;
    }

    // Moves the finished file to `destination`, replacing whatever is there.
    void placeAt(const std::filesystem::path& destination) {
        if (!drain()) throwWriteError();
        if (::close(fd_.release()) != 0) throwFileError("write", path_);
        std::error_code error;
        if (std::filesystem::is_directory(std::filesystem::symlink_status(destination, error))) {
            std::filesystem::remove_all(destination, error);
            if (error) throw std::filesystem::filesystem_error("Could not remove", destination, error);
        }
        if (::rename(path_.c_str(), destination.c_str()) != 0) throwFileError("move the download to", destination);
        path_.clear();
    }

    // SHA-512 of everything appended, in base64 (empty unless asked for).
    std::string sha512Base64() {
        if (!drain()) throwWriteError();
        return digest_ ? toBase64(digest_->finish()) : std::string();
    }

    [[noreturn]] void throwWriteError() {
        int error = 0;
        {
            std::lock_guard lock(mutex_);
            error = writeErrno_;
        }
        errno = error;
        throwFileError("write", path_);
    }

private:
    static constexpr std::size_t pieceSize = 1 << 20;
    using Piece = std::vector<char>;

    std::vector<char>* takeFree() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !free_.empty() || writeErrno_ != 0; });
        if (writeErrno_ != 0) return nullptr;
        auto* piece = free_.back();
        free_.pop_back();
        return piece;
    }

    void submit() {
        {
            std::lock_guard lock(mutex_);
            full_.push_back(current_);
        }
        current_ = nullptr;
        changed_.notify_all();
    }

    // Hands over what is left and waits for the worker; true when every write succeeded.
    bool drain() {
        if (!worker_.joinable()) return writeErrno_ == 0;
        if (current_ != nullptr && !current_->empty()) submit();
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        changed_.notify_all();
        worker_.join();
        return writeErrno_ == 0;
    }

    void writeAndHash() {
        for (;;) {
            Piece* piece = nullptr;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return !full_.empty() || finished_; });
                if (full_.empty()) return;
                piece = full_.front();
                full_.pop_front();
            }
            const int error = writeErrno_ == 0 ? writeAll(piece->data(), piece->size()) : 0;
            if (error == 0 && digest_) digest_->update(piece->data(), piece->size());
            piece->clear();
            {
                std::lock_guard lock(mutex_);
                if (error != 0) writeErrno_ = error;
                free_.push_back(piece);
            }
            changed_.notify_all();
        }
    }

    int writeAll(const char* data, std::size_t size) {
        while (size > 0) {
            const ssize_t written = ::write(fd_.get(), data, size);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) return written < 0 ? errno : ENOSPC;
            data += written;
            size -= static_cast<std::size_t>(written);
        }
        return 0;
    }

    FileDescriptor fd_;
    std::filesystem::path path_;
    std::optional<IncrementalDigest> digest_;
    // Four pieces in flight: the transfer fills one while the worker writes and hashes another.
    std::array<Piece, 4> pieces_;
    Piece* current_ = nullptr; // the transfer thread's
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Piece*> free_;
    std::deque<Piece*> full_;
    bool finished_ = false;
    int writeErrno_ = 0;
    std::thread worker_;
};

} // namespace

DownloadController::DownloadController(Options options) : options_(options) {}

DownloadController::~DownloadController() {
    cancel();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        threads.swap(threads_);
    }
    for (auto& thread : threads) thread.join();
}

void DownloadController::download(const Url& from, std::filesystem::path to, ProgressCallback onProgress,
                                  CompletionCallback completion) {
    if (beforeTransferStarts_) beforeTransferStarts_();
    auto transfer = std::make_shared<detail::CurlTransfer>(from, detail::TransferTimeouts{options_.idle, options_.resource});
    std::lock_guard lock(mutex_);
    onProgress_ = onProgress ? std::make_shared<const ProgressCallback>(std::move(onProgress)) : nullptr;
    completion_ = std::move(completion);
    // A cancel that came before this point found no transfer to stop: stop this one now. The
    // transfer thread then delivers userCancelled without a request being made.
    if (cancelled_) transfer->cancel();
    else transfer_ = transfer;
    threads_.emplace_back(&DownloadController::runTransfer, this, std::move(transfer), from, std::move(to));
}

void DownloadController::cancel() {
    std::shared_ptr<detail::CurlTransfer> transfer;
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        transfer = std::move(transfer_);
    }
    if (transfer) transfer->cancel();
}

void DownloadController::deliver(DownloadResult result) {
    CompletionCallback completion;
    {
        std::lock_guard lock(mutex_);
        completion = std::move(completion_);
        completion_ = nullptr;
        onProgress_.reset();
    }
    if (completion) completion(std::move(result));
}

void DownloadController::reportProgress(std::int64_t written, std::int64_t expected) {
    std::shared_ptr<const ProgressCallback> onProgress;
    {
        std::lock_guard lock(mutex_);
        onProgress = onProgress_;
    }
    if (onProgress) (*onProgress)(written, expected);
}

void DownloadController::runTransfer(std::shared_ptr<detail::CurlTransfer> transfer, Url source,
                                     std::filesystem::path destination) {
    try {
        // The file beside the destination is made only for a body worth keeping, so that the
        // server's status is judged before anything about the destination.
        std::optional<PartialFile> partial;
        std::exception_ptr createError;
        auto ensurePartial = [&] {
            if (!partial) partial.emplace(destination, options_.computeSHA512);
        };
        std::int64_t written = 0;
        const auto outcome = transfer->run([&](const char* data, std::size_t size, std::int64_t expected) {
            try {
                ensurePartial();
            } catch (...) { // never through libcurl's frames
                createError = std::current_exception();
                return false;
            }
            if (!partial->append(data, size)) return false;
            written += static_cast<std::int64_t>(size);
            reportProgress(written, expected);
            return true;
        });
        switch (outcome.kind) {
        case detail::TransferOutcome::Kind::cancelled:
            throw InstallerStepError::userCancelled();
        case detail::TransferOutcome::Kind::sinkFailed:
            if (createError) std::rethrow_exception(createError);
            partial->throwWriteError();
        case detail::TransferOutcome::Kind::failed:
            throw outcome.error();
        case detail::TransferOutcome::Kind::completed:
            break;
        }
        if (outcome.statusCode < 200 || outcome.statusCode > 299) {
            throw InstallerStepError::httpError(outcome.statusCode, source.text());
        }
        ensurePartial(); // an empty body
        auto digest = partial->sha512Base64();
        partial->placeAt(destination);
        deliver(DownloadResult{destination, nullptr, std::move(digest)});
    } catch (...) {
        deliver(DownloadResult{std::nullopt, std::current_exception(), {}});
    }
}

} // namespace talvermin
