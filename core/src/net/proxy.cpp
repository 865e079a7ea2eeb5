#include "proxy.hpp"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>

#include "talvermin/text/text.hpp"

namespace talvermin::detail {
namespace {

const char* firstSet(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (const char* value = std::getenv(name)) return value;
    }
    return nullptr;
}

bool isListBlank(char c) { return c == ' ' || c == '\t'; }

// Whether `address` lies in `network`/`bits` (all bits when `bits` is 0), both of one family.
bool inNetwork(const std::string& address, const std::string& network, unsigned bits) {
    unsigned char a[16], n[16];
    const int family = address.find(':') == std::string::npos ? AF_INET : AF_INET6;
    const unsigned size = family == AF_INET ? 4 : 16;
    if (::inet_pton(family, address.c_str(), a) != 1 || ::inet_pton(family, network.c_str(), n) != 1) return false;
    if (bits == 0) bits = size * 8;
    if (bits > size * 8) return false;
    const unsigned whole = bits / 8, rest = bits % 8;
    if (std::memcmp(a, n, whole) != 0) return false;
    if (rest == 0) return true;
    const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return (a[whole] & mask) == (n[whole] & mask);
}

bool isAddress(const std::string& host) {
    unsigned char buffer[16];
    return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

bool noProxyCovers(std::string host, std::string_view list) {
    if (list == "*") return true;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const bool address = isAddress(host);
    if (!address && !host.empty() && host.back() == '.') host.pop_back();
    host = text::lowercased(host);
    std::size_t at = 0;
    while (at < list.size()) {
        while (at < list.size() && (isListBlank(list[at]) || list[at] == ',')) ++at;
        const auto end = list.find_first_of(", \t", at);
        std::string token(list.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
        at = end == std::string_view::npos ? list.size() : end;
        if (token.empty()) continue;
        if (address) {
            const auto slash = token.find('/');
            const unsigned bits = slash == std::string::npos ? 0 : static_cast<unsigned>(std::atoi(token.c_str() + slash + 1));
            if (inNetwork(host, token.substr(0, slash), bits)) return true;
            continue;
        }
        if (token.back() == '.') token.pop_back();
        if (!token.empty() && token.front() == '.') token.erase(0, 1);
        token = text::lowercased(token);
        if (token.empty()) continue;
        if (host == token || (host.size() > token.size() && host.ends_with("." + token))) return true;
    }
    return false;
}

} // namespace

std::optional<Proxy> proxyFor(const Url& url) {
    const char* setting = firstSet({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
    if (setting == nullptr || *setting == '\0') return std::nullopt;
    if (const char* noProxy = firstSet({"no_proxy", "NO_PROXY"}); noProxy != nullptr && url.host()) {
        if (noProxyCovers(*url.host(), noProxy)) return std::nullopt;
    }
    Proxy proxy{setting, "(set in the environment)"};
    const std::string withScheme = proxy.url.find("://") == std::string::npos ? "http://" + proxy.url : proxy.url;
    if (const auto parsed = Url::parse(withScheme); parsed && parsed->host()) {
        proxy.name = *parsed->host();
        if (const auto port = parsed->port()) proxy.name += ":" + *port;
    }
    return proxy;
}

std::string withoutCredentials(std::string text, const std::optional<Proxy>& proxy) {
    if (proxy && !proxy->url.empty()) {
        for (auto at = text.find(proxy->url); at != std::string::npos; at = text.find(proxy->url, at + 1)) {
            text.replace(at, proxy->url.size(), proxy->name);
        }
    }
    // Whatever else looks like an address with credentials: up to its last '@' before the end
    // of the word.
    for (auto scheme = text.find("://"); scheme != std::string::npos; scheme = text.find("://", scheme + 3)) {
        const auto start = scheme + 3;
        const auto end = text.find_first_of(" \t\r\n'\"", start);
        const auto at = text.rfind('@', end == std::string::npos ? std::string::npos : end - 1);
        if (at != std::string::npos && at >= start) text.replace(start, at + 1 - start, "");
    }
    return text;
}

} // namespace talvermin::detail
