#include <gtest/gtest.h>

#include "expect_error.hpp"
#include "talvermin/manifest/manifest_parser.hpp"

using namespace talvermin;
using talvermin::test::throwsError;

TEST(UpdateSource, ChannelNames) {
    const std::string valid[] = {"stable", "beta-2", "2024", std::string(32, 'a'), "a-", "a--b", "0"};
    const std::string invalid[] = {"", std::string(33, 'a'), "Stable", "-beta", "be ta", "be.ta", "be_ta",
                                   "be/ta", " stable", "stäble", std::string("a\0b", 3)};
    for (const auto& name : valid) EXPECT_TRUE(ManifestParser::isValidChannel(name)) << name;
    for (const auto& name : invalid) EXPECT_FALSE(ManifestParser::isValidChannel(name)) << name;
}

TEST(UpdateSource, AcceptedBaseURLsKeepTheirText) {
    const std::pair<std::string, std::string> cases[] = {
        {"https://updates.example.com", "https://updates.example.com"},
        {"https://updates.example.com///", "https://updates.example.com"},
        {" \thttps://updates.example.com/\n", "https://updates.example.com"},
        {"HTTPS://Updates.Example.COM/Path", "HTTPS://Updates.Example.COM/Path"},
        {"https://h:8443/a/b", "https://h:8443/a/b"},
        {"https://user@h/p?q=1#f", "https://user@h/p?q=1#f"},
        {"//https://h//", "https://h"},
    };
    for (const auto& [input, text] : cases) {
        EXPECT_EQ(ManifestParser::validateUpdatesBaseURL(input).text(), text) << input;
    }
}

TEST(UpdateSource, RejectedBaseURLsQuoteTheValueAsGiven) {
    const std::string cases[] = {
        "http://h", "ftp://h/x", "h/x", "", "   ", "https:///x", "https://", "https:x", "https:/x",
        " http://h \n", "https://h:99999", "https://a b", "mailto:x@y", std::string("https://h\0.evil", 15),
        "https://h/\x01", "1https://h",
    };
    for (const auto& value : cases) {
        EXPECT_TRUE(throwsError([&] { ManifestParser::validateUpdatesBaseURL(value); },
                                ManifestError::invalidBaseURL(value)))
            << value;
    }
}

TEST(UpdateSource, ManifestURLExtendsTheBasePath) {
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"https://h", "stable", "https://h/stable/latest-mac.yml"},
        {"https://h/", "beta", "https://h/beta/latest-mac.yml"},
        {"https://h:8443/updates//", "beta-2", "https://h:8443/updates/beta-2/latest-mac.yml"},
        {"HTTPS://H/Up", "edge", "HTTPS://H/Up/edge/latest-mac.yml"},
        {"https://h/p?q=1", "beta", "https://h/p/beta/latest-mac.yml?q=1"},
    };
    for (const auto& [base, channel, expected] : cases) {
        const auto url = ManifestParser::manifestURL(ManifestParser::validateUpdatesBaseURL(base), channel);
        EXPECT_EQ(url.text(), expected);
    }
    const auto base = ManifestParser::validateUpdatesBaseURL("https://h/u");
    EXPECT_EQ(ManifestParser::manifestURL(base, "beta", "other.yml").text(), "https://h/u/beta/other.yml");
    EXPECT_TRUE(throwsError([&] { ManifestParser::manifestURL(base, "Beta"); }, ManifestError::invalidChannel("Beta")));
}
