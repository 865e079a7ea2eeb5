#include <gtest/gtest.h>

#include "talvermin/text/text.hpp"

using namespace talvermin;

TEST(Text, TrimsUnicodeBlanksAndLineBreaksAtTheEndsOnly) {
    struct Case { std::string input, whiteSpace, blanks; };
    const Case cases[] = {
        {"  a b \t", "a b", "a b"},
        {"\n\r\va\n", "a", "\n\r\va\n"},
        {"\u00A0\u3000x\u2028\u2029\u0085", "x", "x\u2028\u2029\u0085"},
        {"\u2000\u200Ax\u202F\u205F", "x", "x"},
        {"", "", ""},
        {" \n ", "", "\n"},
        {"\xC2 x \xC2", "\xC2 x \xC2", "\xC2 x \xC2"}, // broken UTF-8 at the ends is kept
        {"\u200Bx", "\u200Bx", "\u200Bx"},              // zero width space is not a separator
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::trimWhiteSpace(c.input), c.whiteSpace) << c.input;
        EXPECT_EQ(text::trimBlanks(c.input), c.blanks) << c.input;
    }
}

TEST(Text, CaseMappingIsUnicodeAware) {
    EXPECT_EQ(text::lowercased("BeTa-2"), "beta-2");
    EXPECT_EQ(text::lowercased("ÄÖÜ ÉCOLE"), "äöü école");
    EXPECT_EQ(text::lowercased("A\xFF" "B"), "a\xFF" "b");
    EXPECT_EQ(text::capitalizedFirst("beta-2"), "Beta-2");
    EXPECT_EQ(text::capitalizedFirst("2024"), "2024");
    EXPECT_EQ(text::capitalizedFirst(""), "");
}

TEST(Text, OutsideTextIsShownOnOneLineWithItsControlsEscaped) {
    struct Case { std::string input, shown, field, byLine; };
    const Case cases[] = {
        {"plain Café 日本", "plain Café 日本", "plain Café 日本", "plain Café 日本"},
        {"a\nb\r\tc", "a\\x0Ab\\x0D\\x09c", "a\\x0Ab\\x0D\\x09c", "a\nb\\x0D\tc"},
        {"\x1b]0;title\x07\x1b[2J", "\\x1B]0;title\\x07\\x1B[2J", "\\x1B]0;title\\x07\\x1B[2J", "\\x1B]0;title\\x07\\x1B[2J"},
        {"\x7f \xC2\x9B \u2028 \u2029", "\\x7F \\xC2\\x9B \\xE2\\x80\\xA8 \\xE2\\x80\\xA9",
         "\\x7F \\xC2\\x9B\\x20\\xE2\\x80\\xA8\\x20\\xE2\\x80\\xA9", // white space at the end
         "\\x7F \\xC2\\x9B \\xE2\\x80\\xA8 \\xE2\\x80\\xA9"},
        {"Caf\xE9 \xF0\x9F \xC0\xAF", "Caf\\xE9 \\xF0\\x9F \\xC0\\xAF", "Caf\\xE9 \\xF0\\x9F \\xC0\\xAF", "Caf\\xE9 \\xF0\\x9F \\xC0\\xAF"},
        {"back\\slash \\x41", "back\\slash \\x41", "back\\\\slash \\\\x41", "back\\slash \\x41"},
        {std::string("nul\0byte", 8), "nul\\x00byte", "nul\\x00byte", "nul\\x00byte"},
        // Invisible characters that change how the text around them reads.
        {"a\u202Eb\u200Bc\uFEFF", "a\\xE2\\x80\\xAEb\\xE2\\x80\\x8Bc\\xEF\\xBB\\xBF",
         "a\\xE2\\x80\\xAEb\\xE2\\x80\\x8Bc\\xEF\\xBB\\xBF", "a\\xE2\\x80\\xAEb\\xE2\\x80\\x8Bc\\xEF\\xBB\\xBF"},
        // White space at a field's ends is escaped there: a reader that trims cannot lose it.
        {" TEAM\u00A0", " TEAM\u00A0", "\\x20TEAM\\xC2\\xA0", " TEAM\u00A0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::shownSafely(c.input), c.shown) << c.input;
        EXPECT_EQ(text::escapedField(c.input), c.field) << c.input;
        EXPECT_EQ(text::shownSafelyByLine(c.input), c.byLine) << c.input;
        // Shown twice is shown once: text may pass through more than one place that shows it.
        EXPECT_EQ(text::shownSafely(c.shown), c.shown) << c.input;
        EXPECT_TRUE(text::isValidUtf8(c.shown)) << c.input;
    }
}
