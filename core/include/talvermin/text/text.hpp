#pragma once
// Text helpers shared by the whole core. All text is UTF-8 in std::string.
//
// Blanks are the space, the tab and the other Unicode space separators (category Zs).
// White space is the blanks plus the line breaks U+000A..U+000D, U+0085, U+2028 and U+2029
// (the same set as "category Z, tab, U+000A..U+000D and U+0085").
// Trimming removes such characters at both ends only.

#include <cstdint>
#include <utility>
#include <string>
#include <string_view>

namespace talvermin::text {

bool isBlank(char32_t c);
bool isWhiteSpace(char32_t c);

std::string_view trimBlanks(std::string_view s);
std::string_view trimWhiteSpace(std::string_view s);

// Unicode-aware lower/upper-casing (simple case mapping); bytes that are not valid UTF-8
// are kept as they are.
std::string lowercased(std::string_view s);
// Upper-cases the first character only, leaving the rest unchanged.
std::string capitalizedFirst(std::string_view s);

bool isValidUtf8(std::string_view s);

// Text from outside (names from an archive, manifest values, server and tool messages) made safe
// to show on one line of a terminal or a label: control characters (C0, DEL, C1), the line and
// paragraph separators and bytes that are not UTF-8 are written as \xNN, one per byte. Showing
// it again changes nothing, so text may pass through it more than once.
std::string shownSafely(std::string_view s);
// The same, keeping the line feeds between lines and the tabs in them: for a tool's report of
// several lines.
std::string shownSafelyByLine(std::string_view s);
// The same as shownSafely, with a backslash written as \\ too, so that the original can be told from an escape,
// and white space at either end escaped, so that a reader that trims it sees the value whole:
// the form of a value on one line of a tool's report.
std::string escapedField(std::string_view s);

// "312.4 MB" (of 1,048,576 bytes), and "4.50 GB" from 1 GB on.
std::string sizeText(std::int64_t bytes);

// Two sizes told apart: sizeText of each, or exact byte counts when those read the same
// ("41943039 bytes" and "41943040 bytes").
std::pair<std::string, std::string> sizeTextsApart(std::int64_t first, std::int64_t second);

} // namespace talvermin::text
