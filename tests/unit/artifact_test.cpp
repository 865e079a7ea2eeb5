/*
 * Checks how a macOS archive is chosen from an update manifest and how its path becomes a download
 * URL. The selection tests build manifests in memory, so the parser plays no part in them. The URL
 * tests run resolveArtifactURL against a base made by validateUpdatesBaseURL, with the fixture
 * supplying both. Rejections name the full expected ManifestError, including the text it quotes.
 * The last test leaves the manifest aside and exercises relative resolving on the Url type alone.
 */
#include <gtest/gtest.h>

#include "expect_error.hpp"
#include "talvermin/manifest/manifest_parser.hpp"

using namespace talvermin;
using talvermin::test::throwsError;

namespace {

// The optional path and sha512 are the manifest's top-level pair, separate from the file list.
// Version and release date are fixed because the selection cases do not vary them.
UpdateManifest manifestWith(std::vector<UpdateManifestFile> files, std::optional<std::string> path = {},
                            std::optional<std::string> sha512 = {}) {
    return UpdateManifest{"1.0", std::move(files), std::move(path), std::move(sha512), {}};
}

} // namespace

TEST(SelectMacZip, ChoosesTheFirstMatchingEntry) {
    const UpdateManifestFile arm{"app-mac-arm64.zip", "A", 10};
    const UpdateManifestFile x64{"app-mac-x64.zip", "X", {}};
    const UpdateManifestFile upper{"App-1.0-MAC-ARM64.ZIP", "U", 7};
    struct Case {
        UpdateManifest manifest;
        std::string arch;
        UpdateManifestFile expected;
    };
    // List order decides: with upper before arm, arm64 gives upper. Case is ignored on both sides,
    // in the file name (upper) and in the argument ("ARM64"). In the fifth row no listed file fits
    // arm64, so the top-level path and sha512 form an entry without a size. In the last row the
    // second match has no checksum, which does not matter because the first match is already
    // taken.
    const Case cases[] = {
        {manifestWith({arm, x64}), "arm64", arm},
        {manifestWith({arm, x64}), "x64", x64},
        {manifestWith({upper, arm}), "arm64", upper},
        {manifestWith({arm}), "ARM64", arm},
        {manifestWith({x64}, "app-mac-arm64.zip", "T"), "arm64", {"app-mac-arm64.zip", "T", {}}},
        {manifestWith({arm, {"b-mac-arm64.zip", "", {}}}), "arm64", arm},
    };
    for (const auto& c : cases) EXPECT_EQ(ManifestParser::selectMacZip(c.manifest, c.arch), c.expected);
}

TEST(SelectMacZip, Errors) {
    // In the first row the first match has no checksum, and that is an error even though the
    // second match has one. The top-level path counts only with a non-empty sha512: absent and
    // empty both end in noMatchingArtifact, not missingChecksum. The architecture is quoted as
    // passed, so "ARM64" stays uppercase. A query or a ".sig" after ".zip" prevents a match, and a
    // top-level path for arm64 does not serve x64.
    const std::tuple<UpdateManifest, std::string, ManifestError> cases[] = {
        {manifestWith({{"a-mac-arm64.zip", "", {}}, {"b-mac-arm64.zip", "B", {}}}), "arm64",
         ManifestError::missingChecksum()},
        {manifestWith({}, "app-mac-arm64.zip"), "ARM64", ManifestError::noMatchingArtifact("ARM64")},
        {manifestWith({}, "app-mac-arm64.zip", ""), "arm64", ManifestError::noMatchingArtifact("arm64")},
        {manifestWith({}), "x64", ManifestError::noMatchingArtifact("x64")},
        {manifestWith({{"app-mac-arm64.zip", "A", {}}}), "x64", ManifestError::noMatchingArtifact("x64")},
        {manifestWith({{"app-mac-x64.zip?x=1", "A", {}}, {"app-mac-x64.zip.sig", "A", {}}}), "x64",
         ManifestError::noMatchingArtifact("x64")},
        {manifestWith({{"app-win-x64.zip", "A", {}}}, "app-mac-arm64.zip", "T"), "x64",
         ManifestError::noMatchingArtifact("x64")},
    };
    for (const auto& [givenManifest, givenArch, expected] : cases) {
        // A lambda can capture plain references under any standard since C++11, but structured
        // bindings only from C++20 on.
        const auto& manifest = givenManifest;
        const auto& arch = givenArch;
        EXPECT_TRUE(throwsError([&] { ManifestParser::selectMacZip(manifest, arch); }, expected)) << expected.what();
    }
}

class ResolveArtifactURL : public ::testing::Test {
protected:
    Url base = ManifestParser::validateUpdatesBaseURL("https://updates.example.com/updates");
    // A null second argument means the fixture's base; the channel is fixed to "beta". The result
    // is an owned string, so it does not depend on the temporary Url.
    std::string resolve(std::string_view path, const Url* on = nullptr) {
        return ManifestParser::resolveArtifactURL(on ? *on : base, "beta", path).text();
    }
};

TEST_F(ResolveArtifactURL, Accepted) {
    // A relative path lands below base and channel. "." segments disappear, outer whitespace is
    // trimmed, and a slash inside the query is left alone. An absolute URL on the same host keeps
    // its text, capitals included, and may lie outside the base path, as /cdn/ does. A single %2E
    // stays encoded.
    const std::pair<std::string, std::string> cases[] = {
        {"app-mac-x64.zip", "https://updates.example.com/updates/beta/app-mac-x64.zip"},
        {"sub/app-mac-x64.zip", "https://updates.example.com/updates/beta/sub/app-mac-x64.zip"},
        {"./app-mac-x64.zip", "https://updates.example.com/updates/beta/app-mac-x64.zip"},
        {"sub/./app-mac-x64.zip", "https://updates.example.com/updates/beta/sub/app-mac-x64.zip"},
        {"app-mac-x64.zip?token=a/b", "https://updates.example.com/updates/beta/app-mac-x64.zip?token=a/b"},
        {" \tapp-mac-x64.zip\n", "https://updates.example.com/updates/beta/app-mac-x64.zip"},
        {"https://updates.example.com/cdn/App.zip", "https://updates.example.com/cdn/App.zip"},
        {"HTTPS://UPDATES.Example.com/cdn/App.zip", "HTTPS://UPDATES.Example.com/cdn/App.zip"},
        {"App-Mac-X64.Zip", "https://updates.example.com/updates/beta/App-Mac-X64.Zip"},
        {"app%2E1-mac-x64.zip", "https://updates.example.com/updates/beta/app%2E1-mac-x64.zip"}, // one dot
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(resolve(path), expected) << path;

    // This base has no path, so the channel follows the port directly. An absolute URL must carry
    // the same port, while the host is compared without regard to case.
    const auto withPort = ManifestParser::validateUpdatesBaseURL("https://h:8443");
    EXPECT_EQ(resolve("a.zip", &withPort), "https://h:8443/beta/a.zip");
    EXPECT_EQ(resolve("https://H:8443/a.zip", &withPort), "https://H:8443/a.zip");
}

TEST_F(ResolveArtifactURL, RejectedQuotesThePathAsGiven) {
    // Two dots in a row are refused even inside a name (app..mac), and so are they after decoding:
    // "a%2E.zip" would become "a..zip". An explicit :443 is refused because the base states no
    // port. A whole URL inside the query is refused, although "?token=a/b" passes. The NUL row
    // passes its length, 5 + 1 + 10 = 16, since the string would otherwise end at the NUL.
    const std::string cases[] = {
        "", "  \n", "../app-mac-x64.zip", "sub/../../x.zip", "app..mac-x64.zip", "sub\\app.zip", "/app.zip",
        "//evil.example/app.zip", "http://updates.example.com/a.zip", "https://evil.example/a.zip",
        "https://updates.example.com:443/a.zip", "https://updates.example.com.evil/a.zip",
        "https://updates.example.com@evil.example/a.zip", "app.zip?next=https://evil.example/",
        "mailto:x@updates.example.com", "javascript:alert(1)", "ftp://updates.example.com/a.zip",
        "https:///a.zip", "https://updates.example.com:99999/a.zip", "a\x01.zip", "https://", "x://",
        std::string("a.zip\0https://e/", 16),
        // Dots written percent-encoded, which a normalising server decodes before it climbs.
        "%2E%2e/x-mac-x64.zip", "%2e./x.zip", ".%2E/x.zip", "sub/%2e%2e/%2E%2E/x.zip", "a%2E.zip",
        "https://updates.example.com/beta/%2e%2e/x.zip",
    };
    for (const auto& path : cases) {
        // The error quotes the untrimmed path, so "  \n" must come back with its whitespace.
        EXPECT_TRUE(throwsError([&] { resolve(path); }, ManifestError::invalidArtifactURL(path))) << path;
    }
    // The reverse of the :443 row: the base names a port and the artifact URL leaves it out, which
    // also counts as a different server.
    const auto withPort = ManifestParser::validateUpdatesBaseURL("https://updates.example.com:8443");
    EXPECT_TRUE(throwsError([&] { resolve("https://updates.example.com/a.zip", &withPort); },
                            ManifestError::invalidArtifactURL("https://updates.example.com/a.zip")));
}

TEST_F(ResolveArtifactURL, InvalidChannelComesFirst) {
    // Channel and path are both invalid here, so the expected error shows that the channel is
    // checked first. Capitals are not lowered at this level; "Beta" is simply refused.
    EXPECT_TRUE(throwsError([&] { ManifestParser::resolveArtifactURL(base, "Beta", "../x"); },
                            ManifestError::invalidChannel("Beta")));
}

TEST(UriReference, ResolvesByRfc3986) {
    // RFC 3986 section 5.4.1, with the ".." cases that the URL type still has to get right.
    const auto base = Url::parse("http://a/b/c/d;p?q");
    // A fatal assertion, because the loop below dereferences base.
    ASSERT_TRUE(base);
    // A relative path replaces the base's last segment: "../g" becomes /b/c/../g and then /b/g.
    // Climbing past the root stops there, so "../../../g" gives /g. In "g;x=1/../y" the parameter
    // belongs to the segment that ".." removes, which leaves y.
    const std::pair<std::string, std::string> cases[] = {
        {"g", "http://a/b/c/g"},       {"./g", "http://a/b/c/g"},       {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},          {"//g", "http://g"},             {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},   {"#s", "http://a/b/c/d;p?q#s"}, {"g#s", "http://a/b/c/g#s"},
        {";x", "http://a/b/c/;x"},     {"", "http://a/b/c/d;p?q"},     {".", "http://a/b/c/"},
        {"./", "http://a/b/c/"},       {"..", "http://a/b/"},           {"../g", "http://a/b/g"},
        {"../..", "http://a/"},        {"../../g", "http://a/g"},       {"../../../g", "http://a/g"},
        {"/./g", "http://a/g"},        {"g.", "http://a/b/c/g."},       {"./g/.", "http://a/b/c/g/"},
        {"g;x=1/../y", "http://a/b/c/y"},
    };
    for (const auto& [reference, expected] : cases) {
        auto resolved = base->resolving(reference);
        ASSERT_TRUE(resolved) << reference;
        EXPECT_EQ(resolved->text(), expected) << reference;
    }
}
