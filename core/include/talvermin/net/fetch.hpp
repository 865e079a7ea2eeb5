#pragma once
// The synchronous request that fetches the update manifest.

#include <chrono>
#include <stop_token>
#include <string>

#include "talvermin/net/url.hpp"

namespace talvermin {

struct HttpResponse {
    long statusCode = 0;
    std::string body; // empty unless the status is 2xx
    std::string retryAfter; // the Retry-After header, as sent
};

// Largest body accepted; a manifest is a few hundred bytes.
inline constexpr std::size_t maximumFetchedBodySize = 16u << 20;

// One GET with "Cache-Control: no-cache" and no caches, under the same transport rules as
// downloads; `timeout` bounds the whole request. Throws TransferError on a transport failure
// (or a body over maximumFetchedBodySize) and InstallerStepError::userCancelled when `stop`
// is requested.
HttpResponse fetchDataSync(const Url& url, std::stop_token stop = {},
                           std::chrono::seconds timeout = std::chrono::seconds(30));

} // namespace talvermin
