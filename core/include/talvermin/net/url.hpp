#pragma once
// The program's one URL type. Every URL is parsed by libcurl's URL API, and the parsed handle
// is what the HTTP client transfers from, so the safety checks and the transfer can never read
// a URL differently. The text keeps the letter case it was written in.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

using CURLU = struct Curl_URL;

namespace talvermin {

// The five components of a URI reference, split as RFC 3986 (appendix B) does; absent
// components are nullopt, the path is always present (possibly empty).
struct UriReferenceParts {
    std::optional<std::string_view> scheme;
    std::optional<std::string_view> authority;
    std::string_view path;
    std::optional<std::string_view> query;
    std::optional<std::string_view> fragment;

    static UriReferenceParts split(std::string_view reference);
    std::string recompose() const;
};

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view path);

// `url` as it may be shown or logged: without the user name and password in its authority.
// Everything up to the authority's last '@' goes, so a password with an unencoded '@' goes
// whole; an '@' in the path, query or fragment stays. Any text is taken, since messages quote
// URLs that failed to parse: the authority is read the way libcurl reads it (after the scheme's
// colon and one or more slashes, blanks and slashes before the scheme skipped, or after a
// leading "//"). Text without an authority comes back unchanged.
std::string withoutCredentials(std::string_view url);

class Url {
public:
    // An absolute URL (with a scheme), or nullopt when libcurl cannot parse the text.
    static std::optional<Url> parse(std::string_view text);

    Url(const Url& other);
    Url& operator=(const Url& other);
    Url(Url&&) noexcept = default;
    Url& operator=(Url&&) noexcept = default;
    ~Url();

    const std::string& text() const { return text_; }

    // libcurl's reading of the parts; the scheme comes lower-cased.
    std::string scheme() const;
    // Present only when the text has an authority with a non-empty host.
    std::optional<std::string> host() const;
    // The port written in the URL, if any (no default is filled in).
    std::optional<std::string> port() const;

    // Appends one path component ("/" inserted as needed, a trailing "/" for a directory).
    // Query and fragment stay where they are. nullopt if the result does not parse.
    std::optional<Url> appendingPathComponent(std::string_view component, bool isDirectory) const;

    // Resolves a URI reference against this URL by RFC 3986 section 5.2.
    std::optional<Url> resolving(std::string_view reference) const;

    // The parsed handle, for the transfer. Owned by this Url.
    CURLU* handle() const { return handle_.get(); }

    bool operator==(const Url& other) const { return text_ == other.text_; }

private:
    struct HandleDeleter {
        void operator()(CURLU* handle) const;
    };
    Url(std::string text, CURLU* handle);

    std::string text_;
    std::unique_ptr<CURLU, HandleDeleter> handle_;
};

} // namespace talvermin
