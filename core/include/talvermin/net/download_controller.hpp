#pragma once
// Downloads one file over HTTPS into a given location, reporting progress and then exactly one
// result. Each download runs on a transfer thread of its own (never the caller's, never the
// main thread), which also runs the callbacks, one at a time. The body streams into a
// temporary file beside the destination, so the final placement is a rename.
//
// A transfer that ends early after bytes have arrived (a lost connection, a time-out) is taken
// up where it stopped: the rest is asked for with Range and If-Range (the first answer's ETag,
// else its Last-Modified). A 206 from that offset is appended; a 200 starts the file over.
// After resumeAttempts tries in a row that bring no new byte, the download fails. A 503 or 429
// that asks for a short wait (Retry-After) is waited out, busyServerRetries times at most.

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "talvermin/net/url.hpp"

namespace talvermin {

namespace detail {
class CurlTransfer;
}

struct DownloadResult {
    std::optional<std::filesystem::path> location; // set on success
    std::exception_ptr error;                        // set on failure
    std::string sha512Base64;                        // on success, when asked for: SHA-512, base64

    bool succeeded() const { return location.has_value(); }
};

class DownloadController {
public:
    struct Options {
        std::chrono::seconds idle{60};       // no data at all for this long
        std::chrono::seconds resource{1800}; // the whole transfer
        // Also hash the body as it streams in (DownloadResult::sha512Base64), so that checking
        // it later needs no second read of the file.
        bool computeSHA512 = false;
        // The size the manifest gives, when it gives one: a body that ends short of it was cut.
        std::optional<std::int64_t> expectedSize;
        // The pause before the first reconnection; each further one in a row doubles it.
        std::chrono::milliseconds reconnectPause{1000};
    };
    static constexpr int resumeAttempts = 5;

    // A wait between two requests, told to the user while it lasts.
    struct Wait {
        enum class Reason { reconnecting, serverBusy } reason;
        std::chrono::seconds left; // whole seconds, rounded up (serverBusy)
        bool begins;               // the wait's first call; later ones count its seconds down
    };
    using WaitCallback = std::function<void(const Wait&)>;
    // (total bytes written, total bytes expected; -1 when the server gives no length)
    using ProgressCallback = std::function<void(std::int64_t, std::int64_t)>;
    using CompletionCallback = std::function<void(DownloadResult)>;

    DownloadController() : DownloadController(Options{}) {}
    explicit DownloadController(Options options);
    DownloadController(const DownloadController&) = delete;
    DownloadController& operator=(const DownloadController&) = delete;
    // Cancels a running transfer and waits for its thread.
    ~DownloadController();

    // Returns at once. Errors arrive through `completion`: InstallerStepError::httpError (with
    // the URL as requested) or userCancelled, TransferError, or the file system's error.
    void download(const Url& from, std::filesystem::path to, ProgressCallback onProgress,
                  CompletionCallback completion);
    // Stops the current download; its completion then receives userCancelled, unless a result
    // had already been delivered. A cancelled controller stays cancelled: a download that is
    // being started, or started later, ends at once with userCancelled. Safe from any thread.
    void cancel();

    // For tests: called by download(), on the caller's thread, before the transfer is set up.
    void setBeforeTransferStarts(std::function<void()> hook) { beforeTransferStarts_ = std::move(hook); }
    // Called on the transfer thread as a wait begins, and each second of a busy server's wait.
    // Set before download().
    void setOnWait(WaitCallback onWait) { onWait_ = std::move(onWait); }

private:
    void runTransfer(std::shared_ptr<detail::CurlTransfer> transfer, Url source, std::filesystem::path destination);
    // The transfer for one more request, or nullptr when the download has been cancelled.
    std::shared_ptr<detail::CurlTransfer> nextTransfer(const Url& source);
    void deliver(DownloadResult result);
    void reportProgress(std::int64_t written, std::int64_t expected);

    const Options options_;
    std::mutex mutex_;
    std::shared_ptr<detail::CurlTransfer> transfer_;
    bool cancelled_ = false;
    std::stop_source stop_; // ends the waits between requests
    WaitCallback onWait_;
    std::function<void()> beforeTransferStarts_;
    std::shared_ptr<const ProgressCallback> onProgress_;
    CompletionCallback completion_;
    std::vector<std::thread> threads_;
};

} // namespace talvermin
