/*
 * Checks the SHA-512 side of ManifestParser: the Base64 digest of a file and its comparison with a
 * manifest's checksum. Test files go into a temporary directory, and the expected digests come
 * from a separate in-memory OpenSSL call, so two routes must agree. Checksum problems are expected
 * as ManifestError, file problems as std::system_error.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <random>

#include "expect_error.hpp"
#include "talvermin/manifest/manifest_parser.hpp"
#include "temp_dir.hpp"

using namespace talvermin;
using talvermin::test::TempDir;
using talvermin::test::throwsError;
using talvermin::test::writeFile;

namespace {

// The digest of the whole content in one call, to compare the chunked reading against.
std::string oneShotDigest(std::string_view bytes) {
    unsigned char digest[64];
    EVP_Digest(bytes.data(), bytes.size(), digest, nullptr, EVP_sha512(), nullptr);
    // 64 bytes encode to 4 * 22 = 88 characters, and EVP_EncodeBlock adds a terminating NUL, hence
    // 89. The conversion to std::string below relies on that NUL.
    unsigned char encoded[89];
    EVP_EncodeBlock(encoded, digest, 64);
    return reinterpret_cast<char*>(encoded);
}

std::string randomBytes(std::size_t size) {
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 random(7);
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(random());
    return bytes;
}

} // namespace

TEST(Checksum, MatchesOneShotDigestAroundTheChunkSize) {
    TempDir dir;
    // Pins the helper to the well-known digest of empty input, so the comparisons below do not
    // rest on the helper alone.
    EXPECT_EQ(oneShotDigest(""),
              "z4PhNX7vuL3xVChQ1m2AB9Yg5AULVxXcg/SpIdNs6c5H0NE8XYXysP+DGNKHfuwvY7kxvUdBeoGlODJ6+SfaPg==");
    // The sizes cover an empty file, a single byte, exactly 1 MiB, one byte more, and one byte
    // short of 3 MiB, where the last read comes up short.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1} << 20, (std::size_t{1} << 20) + 1,
                             (std::size_t{3} << 20) - 1}) {
        const auto bytes = randomBytes(size);
        writeFile(dir / "file", bytes);
        const auto digest = ManifestParser::computeSHA512Base64(dir / "file");
        EXPECT_EQ(digest, oneShotDigest(bytes)) << size;
        EXPECT_EQ(digest.size(), 88u);
    }
}

TEST(Checksum, Verify) {
    TempDir dir;
    const auto bytes = randomBytes(1000);
    writeFile(dir / "archive.zip", bytes);
    const auto digest = oneShotDigest(bytes);
    // Whitespace around the expected digest, including a Windows line end, must not count as a
    // difference.
    for (const auto& expected : {digest, digest + "\n", " \t" + digest + "\r\n"}) {
        EXPECT_NO_THROW(ManifestParser::verifySHA512(dir / "archive.zip", expected));
    }
    // The second value is what the error reports: the given text after trimming. Comparison is by
    // text, so the right digest without its final "==" (86 of 88 characters) is still a mismatch.
    const std::pair<std::string, std::string> mismatches[] = {
        {"AAAA", "AAAA"},
        {digest.substr(0, 86), digest.substr(0, 86)},          // without its padding
        {" " + std::string(128, 'a'), std::string(128, 'a')},  // hexadecimal
        {"x" + digest, "x" + digest},
    };
    for (const auto& [givenDigest, trimmed] : mismatches) {
        const auto& given = givenDigest;
        EXPECT_TRUE(throwsError([&] { ManifestParser::verifySHA512(dir / "archive.zip", given); },
                                ManifestError::checksumMismatch(trimmed, digest)));
    }
}

TEST(Checksum, MissingChecksumIsReportedWithoutReadingTheFile) {
    TempDir dir;
    for (const std::string expected : {"", " \n\t"}) {
        // The file was never created, so a missingChecksum error proves that the blank checksum is
        // noticed before the file is opened.
        EXPECT_TRUE(throwsError([&] { ManifestParser::verifySHA512(dir / "absent", expected); },
                                ManifestError::missingChecksum()));
    }
}

TEST(Checksum, FileErrorsKeepTheSystemMessage) {
    TempDir dir;
    try {
        // "AAAA" is not blank, so the call gets past the checksum test and reaches the file. The
        // try block is written out because both the code and the text of the exception are
        // examined.
        ManifestParser::verifySHA512(dir / "absent.zip", "AAAA");
        FAIL() << "no error";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
        EXPECT_NE(std::string(error.what()).find("No such file or directory"), std::string::npos) << error.what();
    }
    // A folder opens but cannot be read.
    EXPECT_THROW(ManifestParser::computeSHA512Base64(dir.path()), std::system_error);
}
