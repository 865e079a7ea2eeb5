/*
 * Parses, extends and resolves URLs, and takes credentials out of them. A Url keeps its text
 * beside a libcurl handle made from it: the handle answers for scheme, host and port, while
 * appending and resolving split the text, change its parts and put the recomposed result through
 * parse() again, so a derived URL passes the same checks as the first. withoutCredentials() works
 * apart from this on raw text, which need not be a valid URL.
 */
#include "talvermin/net/url.hpp"

#include <algorithm>
#include <curl/curl.h>

namespace talvermin {
namespace {

bool isSchemeStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isSchemeChar(char c) {
    return isSchemeStart(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

std::optional<std::string> getPart(CURLU* handle, CURLUPart part) {
    char* value = nullptr;
    // With flags of 0 libcurl reports a missing part as an error, which becomes nullopt here. The
    // string it hands out is the caller's to release, so it is copied and then freed.
    if (curl_url_get(handle, part, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string result(value);
    curl_free(value);
    return result;
}

// The host inside an authority: without user information and port.
std::string_view hostOf(std::string_view authority) {
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    // An IPv6 address has colons of its own, so it ends at the bracket and not at the first colon:
    // "[::1]:443" gives "[::1]".
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        return close == std::string_view::npos ? authority : authority.substr(0, close + 1);
    }
    return authority.substr(0, authority.find(':'));
}

// The reference replaces what follows the last slash of the base path: "/a/b" and "c" give "/a/c".
// A base with an authority and no path needs the added slash, or "c" would run into the host name.
std::string mergePaths(const UriReferenceParts& base, std::string_view referencePath) {
    if (base.authority && base.path.empty()) return "/" + std::string(referencePath);
    auto slash = base.path.rfind('/');
    if (slash == std::string_view::npos) return std::string(referencePath);
    return std::string(base.path.substr(0, slash + 1)) + std::string(referencePath);
}

} // namespace

std::string withoutCredentials(std::string_view url) {
    auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    std::size_t at = 0;
    while (at < url.size() && isBlank(url[at])) ++at;
    const std::size_t slashesStart = at;
    while (at < url.size() && url[at] == '/') ++at;
    const std::size_t leadingSlashes = at - slashesStart;
    // A scheme (libcurl takes one that starts with a digit too), its colon, and slashes.
    std::size_t schemeEnd = at;
    while (schemeEnd < url.size() && isSchemeChar(url[schemeEnd])) ++schemeEnd;
    std::size_t start = std::string_view::npos;
    // The slash behind the colon is required because "host:8080" or "user:password" would
    // otherwise pass for a scheme.
    if (schemeEnd > at && schemeEnd + 1 < url.size() && url[schemeEnd] == ':' && url[schemeEnd + 1] == '/') {
        start = schemeEnd + 1;
        while (start < url.size() && url[start] == '/') ++start;
    } else if (leadingSlashes >= 2) {
        start = at;
    }
    if (start == std::string_view::npos) return std::string(url);
    const auto end = std::min(url.find_first_of("/?#", start), url.size());
    // The last '@' counts, so a password that holds a bare '@' goes as a whole.
    auto lastAt = url.substr(start, end - start).rfind('@');
    if (lastAt == std::string_view::npos) {
        // "user:pa/ss@host": a password with a '/', '?' or '#' left bare ends the authority early.
        // What comes before it is then "user:pa", whose "port" is no number; the password goes
        // up to the word's last '@'. (Such a text is no valid URL: it is only ever quoted.)
        const auto authority = url.substr(start, end - start);
        const auto colon = authority.find(':');
        const auto port = colon == std::string_view::npos ? std::string_view() : authority.substr(colon + 1);
        const bool portIsNumber = !port.empty() && port.find_first_not_of("0123456789") == std::string_view::npos;
        if (colon == std::string_view::npos || portIsNumber || authority.front() == '[') return std::string(url);
        std::size_t wordEnd = end;
        while (wordEnd < url.size() && !isBlank(url[wordEnd]) && url[wordEnd] != '\'' && url[wordEnd] != '"') ++wordEnd;
        lastAt = url.substr(start, wordEnd - start).rfind('@');
        if (lastAt == std::string_view::npos) return std::string(url);
    }
    return std::string(url.substr(0, start)).append(url.substr(start + lastAt + 1));
}

UriReferenceParts UriReferenceParts::split(std::string_view reference) {
    // ^(([^:/?#]+):)?(//([^/?#]*))?([^?#]*)(\?([^#]*))?(#(.*))?
    UriReferenceParts parts;
    std::string_view rest = reference;
    // The first delimiter must be a colon with something before it: "a/b:c" meets the slash first
    // and has no scheme.
    if (auto colon = rest.find_first_of(":/?#"); colon != std::string_view::npos && colon > 0 && rest[colon] == ':') {
        parts.scheme = rest.substr(0, colon);
        rest.remove_prefix(colon + 1);
    }
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        auto end = rest.find_first_of("/?#");
        parts.authority = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    auto pathEnd = rest.find_first_of("?#");
    parts.path = rest.substr(0, pathEnd);
    rest.remove_prefix(pathEnd == std::string_view::npos ? rest.size() : pathEnd);
    if (rest.starts_with('?')) {
        auto end = rest.find('#');
        // `end` also counts the leading '?', hence the - 1: in "?a=1#f" it is 4, and the query is
        // the 3 characters "a=1".
        parts.query = rest.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    if (rest.starts_with('#')) parts.fragment = rest.substr(1);
    return parts;
}

std::string UriReferenceParts::recompose() const {
    std::string out;
    if (scheme) out.append(*scheme).append(":");
    if (authority) out.append("//").append(*authority);
    out.append(path);
    if (query) out.append("?").append(*query);
    if (fragment) out.append("#").append(*fragment);
    return out;
}

// Moves segments from the front of the input to the output, and each pass shortens the input.
// "/a/b/../c" first builds "/a/b"; the ".." cuts that back to "/a", and "/c" then makes it "/a/c".
std::string removeDotSegments(std::string_view input) {
    std::string output;
    while (!input.empty()) {
        if (input.starts_with("../")) input.remove_prefix(3);
        else if (input.starts_with("./")) input.remove_prefix(2);
        else if (input.starts_with("/./")) input.remove_prefix(2);
        else if (input == "/.") { input = "/"; }
        else if (input.starts_with("/../") || input == "/..") {
            // A ".." at the very end leaves a slash, so "/a/b/.." becomes "/a/". With no segment
            // left to drop the output just stays empty, so the path cannot climb above its root.
            input = input.size() == 3 ? std::string_view("/") : input.substr(3);
            auto slash = output.rfind('/');
            output.erase(slash == std::string::npos ? 0 : slash);
        }
        else if (input == "." || input == "..") input = {};
        else {
            // A leading slash belongs to the segment, so the search starts behind it. Otherwise
            // the segment would be empty and the loop would not move on.
            auto next = input.find('/', input.starts_with('/') ? 1 : 0);
            auto segment = input.substr(0, next);
            output.append(segment);
            input.remove_prefix(segment.size());
        }
    }
    return output;
}

void Url::HandleDeleter::operator()(CURLU* handle) const { curl_url_cleanup(handle); }

// Takes over the handle, which must have been made from this same text.
Url::Url(std::string text, CURLU* handle) : text_(std::move(text)), handle_(handle) {}

// Each copy has a handle of its own; curl_url_dup returns null when memory runs out.
Url::Url(const Url& other) : text_(other.text_), handle_(curl_url_dup(other.handle_.get())) {
    if (!handle_) throw std::bad_alloc();
}

Url& Url::operator=(const Url& other) {
    // The copy is complete before anything here changes, so a bad_alloc leaves this URL as it was.
    // Being a temporary, it is moved in and does not call this operator again.
    if (this != &other) *this = Url(other);
    return *this;
}

Url::~Url() = default;

std::optional<Url> Url::parse(std::string_view text) {
    // libcurl works on C strings: an embedded NUL would silently cut the URL short.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    auto parts = UriReferenceParts::split(text);
    // A relative reference is refused. split() gives no empty scheme, so front() has a character
    // to read.
    if (!parts.scheme || !isSchemeStart(parts.scheme->front())) return std::nullopt;
    for (char c : *parts.scheme) {
        if (!isSchemeChar(c)) return std::nullopt;
    }
    CURLU* handle = curl_url();
    if (handle == nullptr) throw std::bad_alloc();
    std::string owned(text);
    // The flag admits schemes that libcurl itself cannot transfer. A URL that parses is therefore
    // not yet one that can be fetched.
    if (curl_url_set(handle, CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        curl_url_cleanup(handle);
        return std::nullopt;
    }
    return Url(std::move(owned), handle);
}

std::string Url::scheme() const { return getPart(handle_.get(), CURLUPART_SCHEME).value_or(""); }

std::optional<std::string> Url::host() const {
    // libcurl accepts "https:///x" as host "x"; by RFC 3986 that URL has an empty host.
    auto parts = UriReferenceParts::split(text_);
    if (!parts.authority || hostOf(*parts.authority).empty()) return std::nullopt;
    // An IPv6 address comes back in its brackets.
    auto host = getPart(handle_.get(), CURLUPART_HOST);
    if (!host || host->empty()) return std::nullopt;
    return host;
}

// nullopt when the URL names no port: the scheme's default is not filled in.
std::optional<std::string> Url::port() const { return getPart(handle_.get(), CURLUPART_PORT); }

std::optional<Url> Url::appendingPathComponent(std::string_view component, bool isDirectory) const {
    auto parts = UriReferenceParts::split(text_);
    std::string path(parts.path);
    if (!path.ends_with('/')) path += '/';
    path.append(component);
    if (isDirectory) path += '/';
    parts.path = path;
    return parse(parts.recompose());
}

std::optional<Url> Url::resolving(std::string_view reference) const {
    const auto base = UriReferenceParts::split(text_);
    const auto ref = UriReferenceParts::split(reference);
    UriReferenceParts target;
    std::string path;
    if (ref.scheme) {
        target = ref;
        path = removeDotSegments(ref.path);
    } else {
        target.scheme = base.scheme;
        if (ref.authority) {
            target.authority = ref.authority;
            path = removeDotSegments(ref.path);
            target.query = ref.query;
        } else {
            target.authority = base.authority;
            if (ref.path.empty()) {
                path = base.path;
                // "#f" or an empty reference means the same resource, so the base's query stays;
                // "?x" replaces it.
                target.query = ref.query ? ref.query : base.query;
            } else {
                path = removeDotSegments(ref.path.starts_with('/') ? std::string(ref.path) : mergePaths(base, ref.path));
                target.query = ref.query;
            }
        }
        // The base's own fragment is not inherited, even by an empty reference.
        target.fragment = ref.fragment;
    }
    target.path = path;
    return parse(target.recompose());
}

} // namespace talvermin
