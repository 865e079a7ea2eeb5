/*
 * Trims, changes case, escapes and validates UTF-8 text, and words byte counts for display. The
 * text functions walk their input one decoded character at a time, and differ in what they do with
 * a byte that does not decode: trimming stops there, case mapping copies it unchanged, escaping
 * writes it as \xNN and validation fails. Trimming returns a view into the caller's buffer, which
 * must outlive the result, while mapping and escaping build new strings. The only lasting state is
 * the locale handle, made on first use.
 */
#include <cstdio>
#include "talvermin/text/text.hpp"

#include <clocale>
#include <cwctype>
#include <locale.h>
#include <optional>

namespace talvermin::text {
namespace {

struct Decoded {
    char32_t codePoint;
    std::size_t length;
};

// Decodes the UTF-8 sequence at the start of s; nullopt when it is not a valid, shortest-form
// encoding of a scalar value.
std::optional<Decoded> decodeFirst(std::string_view s) {
    if (s.empty()) return std::nullopt;
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return Decoded{b0, 1};
    std::size_t length = 0;
    char32_t cp = 0;
    // The smallest code point that needs this many bytes. C0 80 decodes to 0, which is below 0x80,
    // so it is refused as overlong.
    char32_t minimum = 0;
    if ((b0 & 0xE0) == 0xC0) { length = 2; cp = b0 & 0x1F; minimum = 0x80; }
    else if ((b0 & 0xF0) == 0xE0) { length = 3; cp = b0 & 0x0F; minimum = 0x800; }
    else if ((b0 & 0xF8) == 0xF0) { length = 4; cp = b0 & 0x07; minimum = 0x10000; }
    else return std::nullopt;
    if (s.size() < length) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    return Decoded{cp, length};
}

// Decodes the last character of s, if s ends in a complete, valid sequence.
std::optional<Decoded> decodeLast(std::string_view s) {
    for (std::size_t length = 1; length <= 4 && length <= s.size(); ++length) {
        const auto b = static_cast<unsigned char>(s[s.size() - length]);
        if ((b & 0xC0) == 0x80) continue; // continuation byte: look further back
        auto decoded = decodeFirst(s.substr(s.size() - length));
        // The sequence must reach exactly to the end. In C3 A9 A9 the lead byte is found three
        // bytes back but covers only two, so the stray last byte makes the result empty.
        if (decoded && decoded->length == length) return decoded;
        return std::nullopt;
    }
    return std::nullopt;
}

// An undecodable byte at either end stops the trimming on that side. When everything is trimmed,
// the first loop consumes it all and leaves an empty view positioned at the end of s, which
// escapedField() relies on for its pointer arithmetic.
template <typename Predicate>
std::string_view trimWith(std::string_view s, Predicate isTrimmed) {
    while (!s.empty()) {
        auto first = decodeFirst(s);
        if (!first || !isTrimmed(first->codePoint)) break;
        s.remove_prefix(first->length);
    }
    while (!s.empty()) {
        auto last = decodeLast(s);
        if (!last || !isTrimmed(last->codePoint)) break;
        s.remove_suffix(last->length);
    }
    return s;
}

void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// glibc's C.UTF-8 locale carries the Unicode simple case mappings; it is created once and
// used through the _l functions so that the process locale is never touched.
locale_t unicodeLocale() {
    // Initialising a local static is thread-safe. The handle is never freed, and if newlocale()
    // fails the null result is kept, so both callers have to test for it.
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return locale;
}

// The limit counts decoded characters, and bytes that do not decode do not use it up: with a limit
// of 1, a stray 0xFF before "abc" is copied and the "a" is still mapped.
template <typename Map>
std::string mapCharacters(std::string_view s, std::size_t limit, Map map) {
    std::string out;
    out.reserve(s.size());
    std::size_t mapped = 0;
    while (!s.empty()) {
        auto decoded = decodeFirst(s);
        if (!decoded) {
            out += s.front();
            s.remove_prefix(1);
            continue;
        }
        char32_t cp = decoded->codePoint;
        if (mapped < limit) cp = map(cp);
        ++mapped;
        appendUtf8(out, cp);
        s.remove_prefix(decoded->length);
    }
    return out;
}

char32_t toLower(char32_t c) {
    // ASCII is mapped by arithmetic and so works without the locale; beyond it, a missing locale
    // leaves the character unchanged.
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    const locale_t locale = unicodeLocale();
    if (locale == static_cast<locale_t>(nullptr)) return c;
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), locale));
}

char32_t toUpper(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
    const locale_t locale = unicodeLocale();
    if (locale == static_cast<locale_t>(nullptr)) return c;
    return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), locale));
}

// Characters that move the cursor, change a terminal's state or break a line when shown, and
// the invisible ones that change how the text around them reads (direction overrides and
// isolates, zero-width characters, the byte-order mark).
bool isShownAsEscape(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

void appendByteEscape(std::string& out, unsigned char byte) {
    static constexpr char hex[] = "0123456789ABCDEF";
    out += "\\x";
    out += hex[byte >> 4];
    out += hex[byte & 0xF];
}

std::string escaped(std::string_view s, bool escapeBackslash, bool keepLineFeeds = false) {
    std::string out;
    out.reserve(s.size());
    while (!s.empty()) {
        const auto decoded = decodeFirst(s);
        const std::size_t length = decoded ? decoded->length : 1;
        // This test has to come before the escape test, which would take both characters for
        // controls. A carriage return is still escaped.
        if (keepLineFeeds && (s.front() == '\n' || s.front() == '\t')) {
            out += s.front();
        } else if (!decoded || isShownAsEscape(decoded->codePoint)) {
            // The bytes are escaped one by one, not the code point: U+202E comes out as
            // \xE2\x80\xAE.
            for (std::size_t i = 0; i < length; ++i) appendByteEscape(out, static_cast<unsigned char>(s[i]));
        } else if (escapeBackslash && s.front() == '\\') {
            // Doubling keeps a literal "\x0A" typed in the input distinct from an escaped line
            // feed; without escapeBackslash the two look the same.
            out += "\\\\";
        } else {
            out.append(s.substr(0, length));
        }
        s.remove_prefix(length);
    }
    return out;
}

} // namespace

std::string shownSafely(std::string_view s) { return escaped(s, false); }
std::string escapedField(std::string_view s) {
    // A reader trims white space at a value's ends: there it is escaped, so that "TEAM " or
    // "TEAM\u00A0" never reads as "TEAM".
    const auto inner = trimWith(s, isWhiteSpace);
    // inner points into s, so the pointer difference is the number of bytes trimmed in front. For
    // text of white space alone, lead is all of s, and inner and trail are empty.
    const auto lead = s.substr(0, static_cast<std::size_t>(inner.data() - s.data()));
    const auto trail = s.substr(lead.size() + inner.size());
    std::string out;
    for (const char c : lead) appendByteEscape(out, static_cast<unsigned char>(c));
    out += escaped(inner, true);
    for (const char c : trail) appendByteEscape(out, static_cast<unsigned char>(c));
    return out;
}
std::string shownSafelyByLine(std::string_view s) { return escaped(s, false, true); }

bool isBlank(char32_t c) {
    switch (c) {
    case U'\t': case U' ': case 0x00A0: case 0x1680: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

// Adds the line breaks to the blanks. The zero-width space U+200B is in neither set, so trimming
// leaves it in place and escaping makes it visible.
bool isWhiteSpace(char32_t c) {
    return isBlank(c) || (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

std::string_view trimBlanks(std::string_view s) { return trimWith(s, isBlank); }
std::string_view trimWhiteSpace(std::string_view s) { return trimWith(s, isWhiteSpace); }

std::string lowercased(std::string_view s) { return mapCharacters(s, SIZE_MAX, toLower); }
std::string capitalizedFirst(std::string_view s) { return mapCharacters(s, 1, toUpper); }

bool isValidUtf8(std::string_view s) {
    while (!s.empty()) {
        auto decoded = decodeFirst(s);
        if (!decoded) return false;
        s.remove_prefix(decoded->length);
    }
    return true;
}

std::string sizeText(std::int64_t bytes) {
    constexpr std::int64_t gigabyte = std::int64_t{1} << 30;
    // The part subtracted is 0.05 MB, from where one decimal would round up: 1073689395 bytes give
    // "1023.9 MB" and one byte more gives "1.00 GB".
    if (bytes < gigabyte - gigabyte / 20480) { // below "1024.0 MB"
        char text[32];
        std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / static_cast<double>(std::int64_t{1} << 20));
        return text;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.2f GB", static_cast<double>(bytes) / static_cast<double>(gigabyte));
    return text;
}

// Different sizes that round to the same text are both given in bytes, so that a mismatch never
// looks like equality: 1048576 and 1048577 would both read "1.0 MB".
std::pair<std::string, std::string> sizeTextsApart(std::int64_t first, std::int64_t second) {
    auto firstText = sizeText(first), secondText = sizeText(second);
    if (firstText != secondText || first == second) return {std::move(firstText), std::move(secondText)};
    return {std::to_string(first) + " bytes", std::to_string(second) + " bytes"};
}

} // namespace talvermin::text
