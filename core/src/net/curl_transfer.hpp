#pragma once
// One HTTPS GET on libcurl under the installer's transport rules: https only (redirects too),
// peer and host name verified, TLS 1.2 or newer, SSL_CERT_FILE honoured, proxies from the
// environment, no caches, the content encodings libcurl decodes accepted. The transfer runs on
// the calling thread; cancel() may come from any thread and takes effect at once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "proxy.hpp"
#include "talvermin/net/transfer_error.hpp"
#include "talvermin/net/url.hpp"

using CURL = void;
using CURLM = void;

namespace talvermin::detail {

struct TransferTimeouts {
    std::chrono::seconds idle;      // no data at all for this long
    std::chrono::seconds resource;  // the whole transfer
};

// Asks for the rest of a body: "Range: bytes={from}-", and "If-Range: {validator}" when the
// first response gave one (its ETag, else its Last-Modified).
struct RangeRequest {
    std::int64_t from = 0;
    std::string validator;
};

// What the final response said about its body, read before its first byte.
struct ResponseHeaders {
    long statusCode = 0;
    std::int64_t contentLength = -1;        // of this body; -1 when unknown or encoded
    bool encoded = false;                   // Content-Encoding: its bytes are not the file's
    std::optional<std::int64_t> rangeStart; // a 206's "Content-Range: bytes {start}-{end}/{complete}"
    std::int64_t completeLength = -1;       // its {complete}; -1 when not given
    std::string etag, lastModified;
};

struct TransferOutcome {
    enum class Kind { completed, cancelled, sinkFailed, failed } kind = Kind::failed;
    long statusCode = 0;       // final response status, 0 if none (judge it when `completed`)
    std::string retryAfter;    // the final response's Retry-After, as sent
    int curlCode = 0;
    std::string message;       // for `failed`: in plain words
    std::string curlMessage;   // for `failed`: libcurl's own

    TransferError error() const { return TransferError(curlCode, message, curlMessage); }
};

class CurlTransfer {
public:
    // Receives the body of a 2xx response, decoded; returns false to stop the transfer
    // (`sinkFailed`). The expected total is -1 when unknown, as it is for an encoded body.
    using BodySink = std::function<bool(const char* data, std::size_t size, std::int64_t expectedTotal)>;
    // Called once with a 2xx response's headers, before its first byte (or at its end, for an
    // empty body); returns false to stop the transfer (`sinkFailed`).
    using ResponseCheck = std::function<bool(const ResponseHeaders&)>;

    CurlTransfer(const Url& url, TransferTimeouts timeouts);
    CurlTransfer(const CurlTransfer&) = delete;
    CurlTransfer& operator=(const CurlTransfer&) = delete;
    ~CurlTransfer();

    TransferOutcome run(BodySink sink, std::optional<RangeRequest> range = std::nullopt,
                        ResponseCheck checkResponse = nullptr);
    void cancel();

private:
    static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self);
    bool responseAccepted();
    std::string describeFailure(int curlCode) const;

    Url url_;
    // The host as written and as sent (punycode), when they differ: messages name the first.
    std::string writtenHost_, sentHost_;
    ProxyEnvironment proxies_;
    CURL* easy_;
    CURLM* multi_;
    std::atomic<bool> cancelled_{false};
    BodySink sink_;
    ResponseCheck checkResponse_;
    bool responseChecked_ = false;
    std::int64_t expectedTotal_ = -1; // the response's body length, -1 when unknown or encoded
    bool sinkFailed_ = false;
    bool rejectedStatus_ = false;
    char errorBuffer_[256] = {};
};

} // namespace talvermin::detail
