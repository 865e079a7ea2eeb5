/*
 * Works out from the environment which proxy a request goes through, and takes credentials out of
 * text. read() collects the settings; proxyFor() then tests the URL's host against the no_proxy
 * list, by network for an IP address and by domain for a name, and names the proxy by host and
 * port. withoutCredentials() makes two passes: first over the setting wherever it is quoted whole,
 * then over the words that hold "://".
 */
#include "proxy.hpp"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>

#include "talvermin/text/text.hpp"

namespace talvermin::detail {
namespace {

// A variable set to an empty string counts as set and ends the search, so it can switch off a
// later one.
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
    // The address decides the family, so a network of the other family, or a host name from the
    // list, fails to parse and does not match.
    if (::inet_pton(family, address.c_str(), a) != 1 || ::inet_pton(family, network.c_str(), n) != 1) return false;
    if (bits == 0) bits = size * 8;
    if (bits > size * 8) return false;
    const unsigned whole = bits / 8, rest = bits % 8;
    if (std::memcmp(a, n, whole) != 0) return false;
    // Returns before a[whole] is read: for a /128 network `whole` is 16, one past the end of the
    // arrays.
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
    // An IPv6 host in a URL stands in brackets, which inet_pton does not accept.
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

// The setting's authority: after "scheme://" when it has one, else from the start (libcurl
// takes "host:port" and "user:password@host:port" as http proxies).
std::string_view authorityOf(std::string_view setting) {
    if (const auto scheme = setting.find("://"); scheme != std::string_view::npos) setting.remove_prefix(scheme + 3);
    return setting.substr(0, setting.find_first_of("/?#"));
}

bool isUrlDelimiter(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\'' || c == '"' || c == '<' || c == '>';
}

} // namespace

ProxyEnvironment ProxyEnvironment::read() {
    ProxyEnvironment environment;
    if (const char* setting = firstSet({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})) {
        environment.setting = setting;
    }
    if (const char* noProxy = firstSet({"no_proxy", "NO_PROXY"})) environment.noProxy = noProxy;
    return environment;
}

std::optional<Proxy> ProxyEnvironment::proxyFor(const Url& url) const {
    if (setting.empty()) return std::nullopt;
    // A URL without a host cannot be matched against the list and counts as proxied.
    if (!noProxy.empty() && url.host() && noProxyCovers(*url.host(), noProxy)) return std::nullopt;
    Proxy proxy{"(set in the environment)"};
    // The host and port come after the authority's last '@', never from the user information:
    // a password with an unencoded '@' must not pass for a host name.
    auto authority = authorityOf(setting);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (!authority.empty()) proxy.name = authority;
    return proxy;
}

std::string ProxyEnvironment::withoutCredentials(std::string text) const {
    // An empty setting would be found at position 0 again and again, and the loop would not end.
    if (!setting.empty()) {
        // Quoted whole, as libcurl quotes a setting it cannot use, whatever characters it holds.
        const std::string shown = setting.find("://") == std::string::npos
                                      ? talvermin::withoutCredentials("//" + setting).substr(2)
                                      : talvermin::withoutCredentials(setting);
        // A setting without a scheme got a "//" in front, which marks where an authority starts,
        // and lost it again: "bob:pw@proxy:3128" is shown as "proxy:3128". The search goes on
        // behind the replacement, so it never looks at its own output.
        for (auto at = text.find(setting); at != std::string::npos; at = text.find(setting, at + shown.size())) {
            text.replace(at, setting.size(), shown);
        }
    }
    // Any other URL in the text, taken as a word.
    std::string result;
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = at;
        while (end < text.size() && !isUrlDelimiter(text[end])) ++end;
        const std::string_view word = std::string_view(text).substr(at, end - at);
        result += word.find("://") != std::string_view::npos ? talvermin::withoutCredentials(word) : std::string(word);
        // The delimiter is copied as it is, so the spacing and quotes of the message survive.
        if (end < text.size()) result += text[end];
        at = end + 1;
    }
    return result;
}

} // namespace talvermin::detail
