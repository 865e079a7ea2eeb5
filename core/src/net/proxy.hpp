#pragma once
// The proxy settings of the environment, read once for a transfer the way libcurl reads them.
// libcurl is given the same setting and no_proxy list and applies the list to each request
// (a redirect's too), as the curl tool does; proxyFor() tells the error messages which proxy
// a given request went through.

#include <optional>
#include <string>

#include "talvermin/net/url.hpp"

namespace talvermin::detail {

struct Proxy {
    std::string name; // host[:port], without any user name or password, for messages
};

struct ProxyEnvironment {
    // https_proxy, else HTTPS_PROXY, else all_proxy, else ALL_PROXY (the first that is set
    // decides; an empty value means none).
    std::string setting;
    // no_proxy, else NO_PROXY: "*", host names or domains (".example.com" and "example.com"
    // both cover www.example.com), IP addresses with an optional prefix length.
    std::string noProxy;

    static ProxyEnvironment read();

    // The proxy that a request to `url` goes through, or nullopt when it goes direct.
    std::optional<Proxy> proxyFor(const Url& url) const;

    // `text` (libcurl's own words, say) with the user names and passwords of the proxy setting
    // and of any URL in it taken out: they are secrets.
    std::string withoutCredentials(std::string text) const;
};

} // namespace talvermin::detail
