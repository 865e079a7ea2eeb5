#include "curl_transfer.hpp"

#include <cstdlib>
#include <curl/curl.h>
#include <mutex>
#include <new>

namespace talvermin::detail {
namespace {

void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Large receive buffer: fewer, larger writes and callbacks on fast links.
constexpr long receiveBufferSize = 512 * 1024;

} // namespace

CurlTransfer::CurlTransfer(const Url& url, TransferTimeouts timeouts) : url_(url) {
    initialiseCurlOnce();
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    if (easy_ == nullptr || multi_ == nullptr) {
        curl_easy_cleanup(easy_);
        curl_multi_cleanup(multi_);
        throw std::bad_alloc();
    }
    // The same parsed handle that the safety checks read; libcurl may rewrite it on redirects,
    // which is why the transfer owns a copy.
    curl_easy_setopt(easy_, CURLOPT_CURLU, url_.handle());
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, 16L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy_, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (const char* caFile = std::getenv("SSL_CERT_FILE"); caFile != nullptr && *caFile != '\0') {
        curl_easy_setopt(easy_, CURLOPT_CAINFO, caFile);
        curl_easy_setopt(easy_, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeouts.idle.count()));
    curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME, static_cast<long>(timeouts.idle.count()));
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT, static_cast<long>(timeouts.resource.count()));
    curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, receiveBufferSize);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errorBuffer_);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlTransfer::onBody);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
}

CurlTransfer::~CurlTransfer() {
    curl_multi_remove_handle(multi_, easy_);
    curl_easy_cleanup(easy_);
    curl_multi_cleanup(multi_);
}

void CurlTransfer::cancel() {
    cancelled_.store(true);
    curl_multi_wakeup(multi_);
}

std::size_t CurlTransfer::onBody(char* data, std::size_t size, std::size_t count, void* self) {
    auto* transfer = static_cast<CurlTransfer*>(self);
    const std::size_t bytes = size * count;
    if (transfer->cancelled_.load()) return CURL_WRITEFUNC_ERROR;
    long status = 0;
    curl_easy_getinfo(transfer->easy_, CURLINFO_RESPONSE_CODE, &status);
    // The body of a failed response is never written anywhere; stop reading it.
    if (status < 200 || status > 299) {
        transfer->rejectedStatus_ = true;
        return CURL_WRITEFUNC_ERROR;
    }
    curl_off_t expected = -1;
    curl_easy_getinfo(transfer->easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
    if (!transfer->sink_(data, bytes, expected)) {
        transfer->sinkFailed_ = true;
        return CURL_WRITEFUNC_ERROR;
    }
    return bytes;
}

TransferOutcome CurlTransfer::run(BodySink sink) {
    sink_ = std::move(sink);
    sinkFailed_ = false;
    rejectedStatus_ = false;
    errorBuffer_[0] = '\0';
    TransferOutcome outcome;
    if (cancelled_.load()) { // cancelled before it began: not even a connection is made
        outcome.kind = TransferOutcome::Kind::cancelled;
        return outcome;
    }

    struct curl_slist* headers = curl_slist_append(nullptr, "Cache-Control: no-cache");
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers);
    curl_multi_add_handle(multi_, easy_);
    CURLcode result = CURLE_OK;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi_, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        if (int queued = 0; CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
            if (message->msg == CURLMSG_DONE) {
                result = message->data.result;
                break;
            }
        }
        if (cancelled_.load()) break;
        curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    curl_multi_remove_handle(multi_, easy_);
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);

    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &outcome.statusCode);
    outcome.curlCode = result;
    if (cancelled_.load()) {
        outcome.kind = TransferOutcome::Kind::cancelled;
    } else if (sinkFailed_) {
        outcome.kind = TransferOutcome::Kind::sinkFailed;
    } else if (rejectedStatus_) {
        // A final response outside 2xx, whose body was cut short on purpose.
        outcome.kind = TransferOutcome::Kind::completed;
    } else if (result != CURLE_OK) {
        outcome.kind = TransferOutcome::Kind::failed;
        outcome.curlMessage = errorBuffer_[0] != '\0' ? errorBuffer_ : curl_easy_strerror(result);
    } else {
        outcome.kind = TransferOutcome::Kind::completed;
    }
    return outcome;
}

} // namespace talvermin::detail
