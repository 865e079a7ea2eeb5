/*
 * Checks how ManifestParser::parse turns line-based, YAML-like text into an UpdateManifest. The
 * tests pass text through parsed() and compare the version, the file list, single values or the
 * whole result. Odd lines and values are mostly skipped or kept as plain text; the error expected
 * here is a missing version. The last test uses very large and binary input.
 */
#include <gtest/gtest.h>

#include <random>

#include "expect_error.hpp"
#include "talvermin/manifest/manifest_parser.hpp"

using namespace talvermin;
using talvermin::test::throwsError;
using namespace std::string_literals;

namespace {
// The parser does not check the length of a checksum, so short strings are enough. They contain +,
// / and = to show that these signs survive.
const std::string digestA = "A1b2+/==";
const std::string digestB = "B3c4+/==";

UpdateManifest parsed(std::string_view text) { return ManifestParser::parse(text); }
} // namespace

TEST(ManifestParse, WorkedExample) {
    const std::string text = "version: 1.4.0\n"
                             "files:\n"
                             "  - url: app-1.4.0-mac-arm64.zip\n"
                             "    sha512: " + digestA + "\n"
                             "    size: 123456\n"
                             "  - url: app-1.4.0-mac-x64.zip\n"
                             "    sha512: " + digestB + "\n"
                             "path: app-1.4.0-mac-x64.zip\n"
                             "sha512: " + digestB + "\n"
                             "releaseDate: '2026-12-01T10:00:00.000Z'\n";
    // The second file has no size line, so its size is absent and not zero. The quotes around the
    // date are removed, and the top-level path and sha512 are stored apart from the list.
    const UpdateManifest expected{"1.4.0",
                                  {{"app-1.4.0-mac-arm64.zip", digestA, 123456}, {"app-1.4.0-mac-x64.zip", digestB, {}}},
                                  "app-1.4.0-mac-x64.zip",
                                  digestB,
                                  "2026-12-01T10:00:00.000Z"};
    EXPECT_EQ(parsed(text), expected);
}

TEST(ManifestParse, LineEndsAreEquivalent) {
    const std::string lf = "version: 1\nfiles:\n  - url: a.zip\n    sha512: x\n";
    std::string crlf, cr;
    for (char c : lf) {
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
        cr += c == '\n' ? '\r' : c;
    }
    EXPECT_EQ(parsed(crlf), parsed(lf));
    EXPECT_EQ(parsed(cr), parsed(lf));
    // "\r\r\n" counts as two line ends, a lone CR and then a CRLF, so it leaves one blank line in
    // between.
    EXPECT_EQ(parsed("version: 1\r\r\nfiles:\n  - url: a.zip"), parsed("version: 1\n\nfiles:\n  - url: a.zip"));
}

TEST(ManifestParse, OneLeadingByteOrderMarkIsIgnored) {
    const std::string text = "version: 1\nfiles:\n  - url: a.zip\n    sha512: x\n";
    const std::string bom = "\xEF\xBB\xBF";
    EXPECT_EQ(parsed(bom + text), parsed(text));
    // Only one, and only at the very start: elsewhere it is a character of the key.
    EXPECT_TRUE(throwsError([&] { parsed(bom + bom + text); }, ManifestError::missingVersion()));
    EXPECT_TRUE(throwsError([&] { parsed("\n" + bom + text); }, ManifestError::missingVersion()));
}

TEST(ManifestParse, ListShapes) {
    struct Case {
        std::string name, body;
        std::vector<UpdateManifestFile> files;
    };
    // A dash followed by a key starts a new entry, but a bare dash does not: in the second row
    // "url: b.zip" overwrites a.zip in the same pending entry. An entry is kept only if its url is
    // not empty. Later values replace earlier ones, even with nothing: size 5 followed by 1.5
    // leaves no size. A missing sha512 is stored as an empty string, which selectMacZip later
    // reports as missingChecksum.
    const Case cases[] = {
        {"unindented items end the list", "files:\n- url: a.zip\n  sha512: x\n", {}},
        {"bare dash keeps the pending entry", "files:\n  - url: a.zip\n  -\n    url: b.zip\n", {{"b.zip", "", {}}}},
        {"keys without a dash form one entry", "files:\n  url: a.zip\n  size: 5\n", {{"a.zip", "", 5}}},
        {"entry without url is dropped", "files:\n  - sha512: x\n    size: 3\n  - url: b.zip\n", {{"b.zip", "", {}}}},
        {"empty url is dropped", "files:\n  - url: ''\n    sha512: x\n", {}},
        {"repeated key overwrites, also with empty", "files:\n  - url: a.zip\n    sha512: x\n    sha512:\n",
         {{"a.zip", "", {}}}},
        {"bad size removes an earlier one", "files:\n  - url: a.zip\n    size: 5\n    size: 1.5\n", {{"a.zip", "", {}}}},
        {"second files list appends", "files:\n  - url: a.zip\nfiles:\n  - url: b.zip\n",
         {{"a.zip", "", {}}, {"b.zip", "", {}}}},
        {"blank lines and comments keep the list", "files:\n  - url: a.zip\n\n# note\n    sha512: x\n",
         {{"a.zip", "x", {}}}},
        {"a tab-indented line ends the list", "files:\n  - url: a.zip\n\tsha512: x\n", {{"a.zip", "", {}}}},
        {"indented lines outside the list are ignored", "  url: a.zip\nfiles:\n", {}},
        {"other keys in items are ignored", "files:\n  - url: a.zip\n    URL: b.zip\n    name: n\n", {{"a.zip", "", {}}}},
        {"values keep colons and hashes", "files:\n  - url: https://h/a.zip#frag # note\n",
         {{"https://h/a.zip#frag # note", "", {}}}},
    };
    for (const auto& c : cases) {
        // The version line is put in front because parse throws without one.
        EXPECT_EQ(parsed("version: 1\n" + c.body).files, c.files) << c.name;
    }
}

TEST(ManifestParse, TopLevelSha512AfterListCompletesTheEntry) {
    const auto manifest = parsed("version: 1\nfiles:\n  - url: a.zip\nsha512: top\n");
    // The unindented sha512 ends the list and belongs to the manifest, so the pending a.zip entry
    // is stored with its checksum still empty.
    EXPECT_EQ(manifest.files, (std::vector<UpdateManifestFile>{{"a.zip", "", {}}}));
    EXPECT_EQ(manifest.sha512, "top");
}

TEST(ManifestParse, Sizes) {
    // The whole value must be a decimal integer that fits in 64 signed bits, with an optional sign
    // and optional quotes. One past either limit gives no size; it is neither clamped nor wrapped.
    // Negative numbers are kept, and digits from other scripts are refused.
    const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
        {"123", 123}, {"'123'", 123}, {"\"123\"", 123}, {"+123", 123}, {"-5", -5}, {"0", 0},
        {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", {}}, {"-9223372036854775809", {}}, {"99999999999999999999", {}},
        {"1.5", {}}, {"12 345", {}}, {"0x10", {}}, {"", {}}, {"''", {}}, {"+", {}}, {"-", {}}, {"1e3", {}},
        {"١٢", {}},
    };
    for (const auto& [value, size] : cases) {
        // at(0) would throw if the entry were gone, so this also shows that a bad size costs the
        // size and not the file.
        EXPECT_EQ(parsed("version: 1\nfiles:\n  - url: a.zip\n    size: " + value + "\n").files.at(0).size, size)
            << value;
    }
}

TEST(ManifestParse, TopLevelValues) {
    struct Case {
        std::string text, version;
        std::optional<std::string> releaseDate;
    };
    // Quotes are removed only as a matching pair and only once: of the four quotes in '''' the
    // outer two go and two remain. Trimming covers tabs and the wide space U+3000. Text after #
    // stays in the value. Keys are case-sensitive, an indented key is not top-level, and the last
    // of several version lines wins.
    const Case cases[] = {
        {"version: '1.0", "'1.0", {}},
        {"version: \"1.0\"", "1.0", {}},
        {"version: '1.0\"", "'1.0\"", {}},
        {"version: ''''", "''", {}},
        {"version: 2.0 # latest", "2.0 # latest", {}},
        {"version:\t\u3000 3 \t", "3", {}},
        {"version: 1\nreleaseDate: 2026-01-02T03:04:05Z", "1", "2026-01-02T03:04:05Z"},
        {"version: 1\nversion: 2", "2", {}},
        {"Version: 9\nversion: 1\nreleasedate: x", "1", {}},
        {"  version: 9\nversion: 1", "1", {}},
    };
    for (const auto& c : cases) {
        const auto manifest = parsed(c.text);
        EXPECT_EQ(manifest.version, c.version) << c.text;
        EXPECT_EQ(manifest.releaseDate, c.releaseDate) << c.text;
    }
}

TEST(ManifestParse, MissingVersion) {
    // An empty value counts as missing, with or without quotes. Since the last line wins,
    // "version: ''" also cancels the "version: 1" before it. Indented or commented lines do not
    // supply a version.
    const std::string cases[] = {"",          "\n",          "version: ''",   "version:",  "version: \"\"",
                                 "  version: 1", "files:\n  version: 1", "version: 1\nversion: ''", "# version: 1",
                                 "path: a\nsha512: b"};
    for (const auto& text : cases) {
        EXPECT_TRUE(throwsError([&] { parsed(text); }, ManifestError::missingVersion())) << text;
    }
}

TEST(ManifestParse, HostileInputNeverCrashes) {
    std::mt19937_64 random(42);
    std::string garbage(4 << 20, '\0');
    for (auto& c : garbage) c = static_cast<char>(random());
    // Random bytes may parse or lack a version, so a ManifestError is accepted. Any other
    // exception type passes through this catch and fails the test.
    EXPECT_NO_FATAL_FAILURE({
        try { parsed(garbage); } catch (const ManifestError&) {}
    });

    // A 10 MB line, NUL bytes and invalid UTF-8 are values like any other.
    const std::string huge(10 << 20, 'x');
    EXPECT_EQ(parsed("version: " + huge).version, huge);
    // The s suffix keeps the full length of the literal; a plain literal would be cut at the first
    // NUL when converted to a string.
    const std::string withNul = "version: 1\0x\nfiles:\n  - url: a\0-mac-x64.zip\n"s;
    const auto manifest = parsed(withNul);
    EXPECT_EQ(manifest.version, "1\0x"s);
    EXPECT_EQ(manifest.files.at(0).url, "a\0-mac-x64.zip"s);
    EXPECT_EQ(parsed("version: \xFF\xFE\xC0\n").version, "\xFF\xFE\xC0");
    // 1 << 20 is 1048576 blank lines, after which the version must still be found.
    EXPECT_EQ(parsed(std::string(1 << 20, '\n') + "version: 1").version, "1");
}
