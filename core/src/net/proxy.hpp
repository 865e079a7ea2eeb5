#pragma once
// The proxy for a transfer, chosen once from the environment the way libcurl reads it, so that
// the transfer and its error messages agree on whether a proxy was in the way.

#include <optional>
#include <string>

#include "talvermin/net/url.hpp"

namespace talvermin::detail {

struct Proxy {
    std::string url;  // as set in the environment, for libcurl
    std::string name; // host[:port], without any user name or password, for messages
};

// https_proxy, else HTTPS_PROXY, else all_proxy, else ALL_PROXY (the first that is set decides;
// an empty value means none), unless no_proxy (else NO_PROXY) names the URL's host: "*", a host
// name or domain (".example.com" and "example.com" both cover www.example.com), or an IP
// address with an optional prefix length.
std::optional<Proxy> proxyFor(const Url& url);

// `text` (libcurl's own words, say) with the user names and passwords of the proxy setting
// and of any URL in it taken out: they are secrets.
std::string withoutCredentials(std::string text, const std::optional<Proxy>& proxy);

} // namespace talvermin::detail
