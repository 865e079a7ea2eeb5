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
