#include "curl_transfer.hpp"

#include <algorithm>
#include <cstdlib>
#include <curl/curl.h>
#include <locale.h>
#include <mutex>
#include <new>
#include <openssl/x509_vfy.h>

#include "talvermin/net/user_agent.hpp"
#include "talvermin/text/text.hpp"

namespace talvermin::detail {
namespace {

void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Large receive buffer: fewer, larger writes and callbacks on fast links.
constexpr long receiveBufferSize = 512 * 1024;

// The last URL the transfer tried (a redirect's target, say), else the one it was given.
std::optional<Url> lastURL(CURL* easy) {
    char* effective = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
    return effective != nullptr ? Url::parse(effective) : std::nullopt;
}

// host, or host:port when the URL names a port.
std::string serverName(const Url& url) {
    std::string name = url.host().value_or(talvermin::withoutCredentials(url.text()));
    if (const auto port = url.port()) name += ":" + *port;
    return name;
}

// The handle's host in punycode. libidn2 reads the host in the thread's locale, which is "C"
// unless the program chose another: a UTF-8 one is used for the conversion alone.
bool punycodeHost(CURLU* handle, char** host) {
    const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (utf8 == static_cast<locale_t>(nullptr)) return false;
    const locale_t previous = ::uselocale(utf8);
    const bool converted = curl_url_get(handle, CURLUPART_HOST, host, CURLU_PUNYCODE) == CURLUE_OK;
    ::uselocale(previous);
    ::freelocale(utf8);
    return converted;
}

// The last response's header `name`, when it has one.
std::optional<std::string> headerValue(CURL* easy, const char* name) {
    struct curl_header* header = nullptr;
    if (curl_easy_header(easy, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK) return std::nullopt;
    return std::string(header->value);
}

bool isContentEncoded(CURL* easy) {
    const auto value = headerValue(easy, "Content-Encoding");
    return value && !value->empty() && *value != "identity";
}

// A count of at most 18 digits, which fits any file.
std::optional<std::int64_t> byteCount(std::string_view digits) {
    if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    std::int64_t count = 0;
    for (const char c : digits) count = count * 10 + (c - '0');
    return count;
}

// {first} and {length} of "Content-Range: bytes {first}-{last}/{length}" ({length} may be "*").
void readContentRange(std::string_view value, ResponseHeaders& headers) {
    if (!value.starts_with("bytes ")) return;
    value.remove_prefix(6);
    const auto dash = value.find('-'), slash = value.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return;
    headers.rangeStart = byteCount(value.substr(0, dash));
    headers.completeLength = byteCount(value.substr(slash + 1)).value_or(-1);
}

} // namespace

CurlTransfer::CurlTransfer(const Url& url, TransferTimeouts timeouts) : url_(url), proxies_(ProxyEnvironment::read()) {
    initialiseCurlOnce();
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    if (easy_ == nullptr || multi_ == nullptr) {
        curl_easy_cleanup(easy_);
        curl_multi_cleanup(multi_);
        throw std::bad_alloc();
    }
    // The same parsed handle that the safety checks read; libcurl may rewrite it on redirects,
    // which is why the transfer owns a copy. A host name in Unicode is sent as punycode: libcurl
    // takes a handle's host as it stands.
    if (char* host = nullptr; curl_url_get(url_.handle(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
        const std::string written = host;
        curl_free(host);
        const bool ascii = std::all_of(written.begin(), written.end(), [](char c) { return (c & 0x80) == 0; });
        if (char* puny = nullptr; !ascii && punycodeHost(url_.handle(), &puny)) {
            writtenHost_ = written;
            sentHost_ = puny;
            curl_url_set(url_.handle(), CURLUPART_HOST, puny, 0);
            curl_free(puny);
        }
    }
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
    // The environment as read once here; libcurl applies no_proxy to each request, so that a
    // redirect to a host outside the list goes through the proxy and one inside it goes direct.
    curl_easy_setopt(easy_, CURLOPT_PROXY, proxies_.setting.c_str());
    curl_easy_setopt(easy_, CURLOPT_NOPROXY, proxies_.noProxy.c_str());
    // Servers and CDNs compress answers, sometimes unasked; every encoding libcurl can undo.
    curl_easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy_, CURLOPT_USERAGENT, installerUserAgent().c_str());
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    // A cancel during name resolution leaves the resolver's thread to finish on its own
    // instead of waiting for it: the lookup may hang for as long as the system's resolver does.
    curl_easy_setopt(easy_, CURLOPT_QUICK_EXIT, 1L);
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
    if (!transfer->responseAccepted()) {
        transfer->sinkFailed_ = true;
        return CURL_WRITEFUNC_ERROR;
    }
    if (!transfer->sink_(data, bytes, transfer->expectedTotal_)) {
        transfer->sinkFailed_ = true;
        return CURL_WRITEFUNC_ERROR;
    }
    return bytes;
}

// Read once per response, before its first byte: the headers do not change while its body comes.
bool CurlTransfer::responseAccepted() {
    if (responseChecked_) return true;
    responseChecked_ = true;
    ResponseHeaders headers;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &headers.statusCode);
    // An encoded body's length says nothing about the decoded bytes that are counted.
    headers.encoded = isContentEncoded(easy_);
    if (!headers.encoded) {
        curl_off_t length = -1;
        curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        headers.contentLength = length;
    }
    expectedTotal_ = headers.contentLength;
    if (!checkResponse_) return true;
    if (const auto range = headerValue(easy_, "Content-Range")) readContentRange(*range, headers);
    headers.etag = headerValue(easy_, "ETag").value_or("");
    headers.lastModified = headerValue(easy_, "Last-Modified").value_or("");
    return checkResponse_(headers);
}

TransferOutcome CurlTransfer::run(BodySink sink, std::optional<RangeRequest> range, ResponseCheck checkResponse) {
    sink_ = std::move(sink);
    checkResponse_ = std::move(checkResponse);
    responseChecked_ = false;
    expectedTotal_ = -1;
    sinkFailed_ = false;
    rejectedStatus_ = false;
    errorBuffer_[0] = '\0';
    TransferOutcome outcome;
    if (cancelled_.load()) { // cancelled before it began: not even a connection is made
        outcome.kind = TransferOutcome::Kind::cancelled;
        return outcome;
    }

    struct curl_slist* headers = curl_slist_append(nullptr, "Cache-Control: no-cache");
    std::string rangeText;
    if (range) {
        rangeText = std::to_string(range->from) + "-";
        curl_easy_setopt(easy_, CURLOPT_RANGE, rangeText.c_str());
        // A validator is one header line's value; anything that could end the line is not sent.
        if (!range->validator.empty() && range->validator.find_first_of("\r\n") == std::string::npos) {
            headers = curl_slist_append(headers, ("If-Range: " + range->validator).c_str());
        }
    }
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
    curl_easy_setopt(easy_, CURLOPT_RANGE, nullptr);
    curl_slist_free_all(headers);

    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &outcome.statusCode);
    outcome.retryAfter = headerValue(easy_, "Retry-After").value_or("");
    // A 2xx response with an empty body is checked too.
    if (result == CURLE_OK && !cancelled_.load() && !sinkFailed_ && !rejectedStatus_ && outcome.statusCode >= 200 &&
        outcome.statusCode <= 299 && !responseAccepted()) {
        sinkFailed_ = true;
    }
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
        outcome.curlMessage =
            proxies_.withoutCredentials(errorBuffer_[0] != '\0' ? errorBuffer_ : curl_easy_strerror(result));
        outcome.message = describeFailure(result);
    } else {
        outcome.kind = TransferOutcome::Kind::completed;
    }
    return outcome;
}

std::string CurlTransfer::describeFailure(int curlCode) const {
    const auto last = lastURL(easy_);
    std::string server = serverName(last ? *last : url_);
    if (!sentHost_.empty() && server.starts_with(sentHost_)) server.replace(0, sentHost_.size(), writtenHost_);
    // The proxy of the request that failed, which need not be the first request's.
    const auto proxy = proxies_.proxyFor(last ? *last : url_);
    if (proxy) {
        long connectCode = 0;
        curl_easy_getinfo(easy_, CURLINFO_HTTP_CONNECTCODE, &connectCode);
        // 407 asks for credentials; some proxies (tinyproxy) answer wrong ones with 401.
        if (connectCode == 407 || connectCode == 401) return "The proxy " + proxy->name + " needs authentication.";
        if (connectCode >= 300) {
            return "The proxy " + proxy->name + " refused the connection to " + server + " (HTTP " +
                   std::to_string(connectCode) + ").";
        }
    }
    // A setting libcurl cannot use at all: nothing was tried, so nothing was unreachable.
    if (proxy && std::string_view(errorBuffer_).starts_with("Unsupported proxy")) {
        return "The proxy setting in the environment is not valid or not supported.";
    }
    switch (curlCode) {
    case CURLE_COULDNT_RESOLVE_PROXY:
        return "Cannot reach the proxy " + (proxy ? proxy->name : server) + ".";
    case CURLE_COULDNT_CONNECT:
        return proxy ? "Cannot reach the proxy " + proxy->name + "." : "Cannot connect to the server " + server + ".";
    case CURLE_COULDNT_RESOLVE_HOST:
        // Through a proxy the only name looked up here as a host is the proxy's own: libcurl
        // reports a SOCKS proxy's name that does not resolve this way.
        return proxy ? "Cannot reach the proxy " + proxy->name + "." : "Cannot find the server " + server + ".";
    case CURLE_PROXY: {
        // A SOCKS proxy that was reached, and what it answered.
        long proxyCode = CURLPX_OK;
        curl_easy_getinfo(easy_, CURLINFO_PROXY_ERROR, &proxyCode);
        const std::string name = proxy ? proxy->name : "(set in the environment)";
        switch (proxyCode) {
        case CURLPX_RESOLVE_HOST: // a proxy given addresses only (socks4, socks5): the name is looked up here
            return "Cannot find the server " + server + ".";
        case CURLPX_REPLY_HOST_UNREACHABLE:
        case CURLPX_REPLY_NETWORK_UNREACHABLE:
        case CURLPX_REPLY_CONNECTION_REFUSED:
        case CURLPX_REPLY_GENERAL_SERVER_FAILURE:
        case CURLPX_REPLY_TTL_EXPIRED:
        case CURLPX_REQUEST_FAILED:
            return "The proxy " + name + " could not reach the server " + server + ".";
        case CURLPX_NO_AUTH:
        case CURLPX_USER_REJECTED:
            return "The proxy " + name + " needs authentication.";
        default:
            return "The connection through the proxy " + name + " to " + server + " failed.";
        }
    }
    case CURLE_OPERATION_TIMEDOUT:
        return "The connection to " + server + " timed out.";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR: {
        // libcurl checks the name itself, after the chain.
        if (std::string_view(errorBuffer_).find("subject name") != std::string_view::npos) {
            return "The certificate of " + server + " is for another name.";
        }
        long verification = X509_V_OK;
        curl_easy_getinfo(easy_, CURLINFO_SSL_VERIFYRESULT, &verification);
        switch (verification) {
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return "The certificate of " + server + " has expired.";
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return "The certificate of " + server + " is not valid yet (is this computer's clock right?).";
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_CERT_UNTRUSTED:
            return "The certificate of " + server + " is issued by an authority that is not trusted.";
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return "The certificate of " + server + " is for another name.";
        default:
            break;
        }
        return "The certificate of " + server + " is not trusted or does not match its name.";
    }
    case CURLE_SSL_CACERT_BADFILE:
        if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
            return "The certificates to trust cannot be read from " + text::shownSafely(file) + " (SSL_CERT_FILE).";
        }
        return "The system's certificates to trust cannot be read.";
    case CURLE_SSL_CONNECT_ERROR:
        return "A secure connection to " + server + " could not be made.";
    case CURLE_UNSUPPORTED_PROTOCOL:
        // The first URL is always https: any other scheme came from a redirect.
        if (last && last->scheme() != "https") {
            return "Refused to follow a redirect to the insecure address " +
                   talvermin::withoutCredentials(last->text()) + ".";
        }
        break;
    case CURLE_TOO_MANY_REDIRECTS:
        return "The server " + server + " redirected too many times.";
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return "The connection to " + server + " was lost.";
    default:
        break;
    }
    return "The download from " + server + " failed.";
}

} // namespace talvermin::detail
