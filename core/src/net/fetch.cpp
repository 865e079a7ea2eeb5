/*
 * Downloads a body into memory and returns only when the transfer has ended. The transfer's
 * callback gathers the bytes, and the kind of outcome then decides between an exception and a
 * response. An HTTP error status is no exception: the caller gets the status and the retry-after
 * value with an empty body.
 */
#include "talvermin/net/fetch.hpp"

#include <curl/curl.h>

#include "curl_transfer.hpp"
#include "talvermin/net/transfer_error.hpp"
#include "talvermin/system/installer_step_error.hpp"

namespace talvermin {

HttpResponse fetchDataSync(const Url& url, std::stop_token stop, std::chrono::seconds timeout) {
    detail::CurlTransfer transfer(url, {timeout, timeout});
    // Declared after the transfer and so destroyed before it: a late stop request cannot cancel a
    // transfer that is gone.
    std::stop_callback onStop(stop, [&transfer] { transfer.cancel(); });
    HttpResponse response;
    const auto outcome = transfer.run([&](const char* data, std::size_t size, std::int64_t) {
        // Checked before appending, so the body never outgrows the limit.
        if (response.body.size() + size > maximumFetchedBodySize) return false;
        response.body.append(data, size);
        return true;
    });
    switch (outcome.kind) {
    case detail::TransferOutcome::Kind::cancelled:
        throw InstallerStepError::userCancelled();
    case detail::TransferOutcome::Kind::sinkFailed:
        throw TransferError(CURLE_FILESIZE_EXCEEDED, "The server's answer is larger than " +
                                                         std::to_string(maximumFetchedBodySize >> 20) + " MiB.");
    case detail::TransferOutcome::Kind::failed:
        throw outcome.error();
    case detail::TransferOutcome::Kind::completed:
        break;
    }
    response.statusCode = outcome.statusCode;
    response.retryAfter = outcome.retryAfter;
    if (response.statusCode < 200 || response.statusCode > 299) response.body.clear();
    return response;
}

} // namespace talvermin
