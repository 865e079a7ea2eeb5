#include "talvermin/net/download_controller.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <system_error>
#include <utility>
#include <unistd.h>

#include <curl/curl.h>

#include "curl_transfer.hpp"
#include "talvermin/net/retry.hpp"
#include "talvermin/text/text.hpp"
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

    // Starts the file over, empty, with its digest: the server sent the whole body again.
    void restart() {
        if (!drain()) throwWriteError();
        if (::ftruncate(fd_.get(), 0) != 0 || ::lseek(fd_.get(), 0, SEEK_SET) != 0) throwFileError("write", path_);
        if (digest_) digest_.emplace(DigestAlgorithm::sha512);
        finished_ = false;
        worker_ = std::thread(&PartialFile::writeAndHash, this);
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

// How a transfer that had been receiving the body can end before its end: the rest may still
// come with another request.
bool endsEarly(int curlCode) {
    switch (curlCode) {
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_OPERATION_TIMEDOUT: // the idle time-out, or the one for a whole request
    // A reconnection that fails: the network may be back in a moment.
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
        return true;
    default:
        return false;
    }
}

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
    stop_.request_stop();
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

std::shared_ptr<detail::CurlTransfer> DownloadController::nextTransfer(const Url& source) {
    auto transfer = std::make_shared<detail::CurlTransfer>(source, detail::TransferTimeouts{options_.idle, options_.resource});
    std::lock_guard lock(mutex_);
    if (cancelled_) return nullptr;
    transfer_ = transfer;
    return transfer;
}

void DownloadController::runTransfer(std::shared_ptr<detail::CurlTransfer> transfer, Url source,
                                     std::filesystem::path destination) {
    try {
        // The file beside the destination is made only for a body worth keeping, so that the
        // server's status is judged before anything about the destination.
        std::optional<PartialFile> partial;
        std::exception_ptr sinkError;
        std::int64_t written = 0;  // bytes in the file
        std::int64_t furthest = 0; // the most the file has held: bytes sent again are not new
        std::int64_t total = -1;   // the whole body's length, when the answers gave it
        std::string validator;     // of the answer whose body the file holds
        bool encoded = false;      // its bytes are decoded ones: a range of them cannot be asked for
        int fruitless = 0;         // requests in a row that brought no new byte
        int busyWaits = 0;
        const auto stop = stop_.get_token();
        const auto ensurePartial = [&] {
            if (!partial) partial.emplace(destination, options_.computeSHA512);
        };
        // Where the file ends: the answers' length, or the manifest's size when that is more.
        const auto expectedEnd = [&] { return std::max(total, options_.expectedSize.value_or(-1)); };
        const auto endedEarly = [&](const TransferError& cause) {
            const auto expected = expectedEnd();
            if (expected <= written) return cause;
            const auto [got, whole] = text::sizeTextsApart(written, expected);
            std::string detail = cause.what();
            if (!cause.detail().empty()) detail += " (" + cause.detail() + ")";
            return TransferError(CURLE_PARTIAL_FILE, "The download ended early: " + got + " of " + whole + " received.",
                                 std::move(detail));
        };
        for (;;) {
            if (!transfer) throw InstallerStepError::userCancelled();
            std::optional<detail::RangeRequest> range;
            if (written > 0 && !encoded) range = detail::RangeRequest{written, validator};
            const auto checkResponse = [&](const detail::ResponseHeaders& headers) {
                try {
                    const auto wrongPart = [] {
                        return TransferError(CURLE_RANGE_ERROR, "The server sent another part of the download than "
                                                                "the one asked for.");
                    };
                    if (range && headers.statusCode == 206) {
                        // From elsewhere than asked, or of a file of another length than the one begun.
                        if (headers.rangeStart != written || headers.encoded ||
                            (total >= 0 && headers.completeLength >= 0 && headers.completeLength != total)) {
                            throw wrongPart();
                        }
                        if (headers.completeLength >= 0) total = headers.completeLength;
                        else if (headers.contentLength >= 0) total = written + headers.contentLength;
                        return true;
                    }
                    // The whole body again, from its first byte; a 206 unasked must start there.
                    if (headers.statusCode == 206 && headers.rangeStart.value_or(0) != 0) throw wrongPart();
                    if (written > 0) {
                        partial->restart();
                        written = 0;
                    }
                    total = headers.statusCode == 206 && headers.completeLength >= 0 ? headers.completeLength
                                                                                      : headers.contentLength;
                    encoded = headers.encoded;
                    // A weak ETag may not stand in If-Range; the date then does.
                    validator = !headers.etag.empty() && !headers.etag.starts_with("W/") ? headers.etag
                                                                                          : headers.lastModified;
                    return true;
                } catch (...) { // never through libcurl's frames
                    sinkError = std::current_exception();
                    return false;
                }
            };
            const auto before = furthest;
            const auto outcome = transfer->run(
                [&](const char* data, std::size_t size, std::int64_t) {
                    try {
                        ensurePartial();
                    } catch (...) {
                        sinkError = std::current_exception();
                        return false;
                    }
                    if (!partial->append(data, size)) return false;
                    written += static_cast<std::int64_t>(size);
                    furthest = std::max(furthest, written);
                    reportProgress(written, total);
                    return true;
                },
                range, checkResponse);

            std::optional<TransferError> cut;
            switch (outcome.kind) {
            case detail::TransferOutcome::Kind::cancelled:
                throw InstallerStepError::userCancelled();
            case detail::TransferOutcome::Kind::sinkFailed:
                if (sinkError) std::rethrow_exception(sinkError);
                partial->throwWriteError();
            case detail::TransferOutcome::Kind::failed:
                // Only a transfer that has brought bytes is taken up again.
                if (furthest == 0 || !endsEarly(outcome.curlCode)) throw outcome.error();
                cut = outcome.error();
                break;
            case detail::TransferOutcome::Kind::completed:
                if (outcome.statusCode < 200 || outcome.statusCode > 299) {
                    // Asked for the rest, the server has none: what it has is all there is.
                    if (range && outcome.statusCode == 416) {
                        throw endedEarly(TransferError(CURLE_HTTP_RETURNED_ERROR,
                                                       "The server has no more of the download (HTTP 416)."));
                    }
                    const auto waited = busyWaits == busyServerRetries
                                            ? BusyServerWait::notAsked
                                            : waitOutBusyServer(outcome.statusCode, outcome.retryAfter, stop,
                                                                [this](std::chrono::seconds left, bool begins) {
                                                                    if (onWait_) onWait_({Wait::Reason::serverBusy, left, begins});
                                                                });
                    if (waited == BusyServerWait::stopped) throw InstallerStepError::userCancelled();
                    if (waited == BusyServerWait::notAsked) {
                        throw InstallerStepError::httpError(outcome.statusCode, source.text(), outcome.retryAfter);
                    }
                    ++busyWaits;
                    transfer = nextTransfer(source);
                    continue;
                }
                // The body is whole when it reached its announced length and, without one (the end
                // of the connection ended it), the manifest's size.
                if (written >= expectedEnd() || furthest == 0) break;
                cut.emplace(CURLE_PARTIAL_FILE, "The body ended before the whole download had arrived.");
                break;
            }
            if (!cut) break;

            fruitless = furthest > before ? 0 : fruitless + 1;
            if (fruitless == resumeAttempts) throw endedEarly(*cut);
            if (onWait_) onWait_({Wait::Reason::reconnecting, std::chrono::seconds(0), true});
            const auto pause = options_.reconnectPause * (1 << std::min(fruitless, 4));
            if (!waitUnlessStopped(pause, stop)) throw InstallerStepError::userCancelled();
            transfer = nextTransfer(source);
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
