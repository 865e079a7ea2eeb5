#include <gtest/gtest.h>

#include "talvermin/manifest/manifest_error.hpp"
#include "talvermin/net/url.hpp"
#include "talvermin/system/installer_step_error.hpp"

using namespace talvermin;

// What a URL looks like wherever it is shown: its user name and password gone, nothing else.
TEST(ShownURL, CredentialsAreTakenOutAndNothingElse) {
    const std::pair<std::string, std::string> cases[] = {
        {"https://user:Secret1@127.0.0.1:8443/updates", "https://127.0.0.1:8443/updates"},
        {"https://user@updates.example.com/p", "https://updates.example.com/p"},
        {"https://:Secret1@h", "https://h"},
        {"https://@h/", "https://h/"},
        // Up to the authority's last '@': an unencoded '@' in the password goes with it.
        {"https://user:pa@Secret@h/x", "https://h/x"},
        {"https://us@er:pa@ss:w@rd@h:1/", "https://h:1/"},
        {"https://us%40er:pa%40Secret%3A@h/", "https://h/"},
        {"https://u:p@[::1]:8443/a", "https://[::1]:8443/a"},
        {"https://u:p@[fe80::1%25eth0]/a", "https://[fe80::1%25eth0]/a"},
        {"HTTPS://User:Pw@Updates.Example.COM/Path", "HTTPS://Updates.Example.COM/Path"},
        {"http://u:Secret@h/insecure", "http://h/insecure"},
        {"socks5h://u:Secret@proxy:1080", "socks5h://proxy:1080"},
        // An '@' after the authority belongs to the path, query or fragment and stays.
        {"https://h/a@b", "https://h/a@b"},
        {"https://u:p@h/a@b?c=d@e#f@g", "https://h/a@b?c=d@e#f@g"},
        {"https://h?x=u:p@y", "https://h?x=u:p@y"},
        {"https://h#u:p@y", "https://h#u:p@y"},
        {"https://[::1]:8443/a@b", "https://[::1]:8443/a@b"},
        {"https://h/?next=https://u:p@y/", "https://h/?next=https://u:p@y/"},
        {"https://h", "https://h"},
        // Text that is no valid URL, as messages quote it, read the way libcurl reads it.
        {" \thttps://u:Secret@h/ \n", " \thttps://h/ \n"},
        {"//https://u:Secret@h//", "//https://h//"},
        {"https:/u:Secret@h/x", "https:/h/x"},
        {"https:///u:Secret@h", "https:///h"},
        {"1https://u:Secret@h", "1https://h"},
        {"https://u:Sec ret@h x", "https://h x"},
        {"//u:Secret@cdn.example/x.zip", "//cdn.example/x.zip"},
        // A password with a bare '/', '?' or '#' ends the authority early; its "port" is no
        // number, so it is a password, and it goes up to the word's last '@'.
        {"https://u:SE/CRET@localhost:18443/updates", "https://localhost:18443/updates"},
        {"http://u:SE#CRET@127.0.0.1:9", "http://127.0.0.1:9"},
        {"https://u:SE?CRET@h/x' and more", "https://h/x' and more"},
        {"https://h:8443/a@b", "https://h:8443/a@b"}, // a port: the '@' is the path's
        {"mailto:x@y", "mailto:x@y"},
        {"../a@b.zip", "../a@b.zip"},
        {"a@b", "a@b"},
        {"h:1@x", "h:1@x"},
        {"", ""},
    };
    for (const auto& [url, shown] : cases) EXPECT_EQ(withoutCredentials(url), shown) << url;
}

// The errors keep the URL as it was given or requested; their messages show it without credentials.
TEST(ShownURL, ErrorMessagesShowNoCredentials) {
    const auto invalid = ManifestError::invalidBaseURL(" http://user:pa@Secret@h/x ");
    EXPECT_STREQ(invalid.what(), "Updates URL must be a valid HTTPS URL (got ' http://h/x ').");
    EXPECT_EQ(invalid.value(), " http://user:pa@Secret@h/x ");
    EXPECT_STREQ(ManifestError::invalidArtifactURL("http://u:Secret@h/a.zip").what(),
                 "Unsafe or invalid download URL in manifest: 'http://h/a.zip'.");
    const auto http = InstallerStepError::httpError(404, "https://user:Secret1@127.0.0.1:8443/u/stable/latest-mac.yml");
    EXPECT_STREQ(http.what(), "Download server returned HTTP 404 for https://127.0.0.1:8443/u/stable/latest-mac.yml.");
    EXPECT_EQ(http.url(), "https://user:Secret1@127.0.0.1:8443/u/stable/latest-mac.yml");
}
