/*
 * Pins the wording of the ManifestError messages and the rule that two errors are equal when both
 * their kind and their values agree.
 */
#include <gtest/gtest.h>

#include "talvermin/manifest/manifest_error.hpp"

using talvermin::ManifestError;

TEST(ManifestError, MessagesInsertValuesVerbatim) {
    // Values go into the text without trimming or escaping, so inner quotes, outer spaces and a
    // newline survive. The checksum message leaves out both digests; they can be read through
    // expected() and actual().
    const std::pair<ManifestError, std::string> cases[] = {
        {ManifestError::invalidChannel(""), "Invalid update channel ''."},
        {ManifestError::invalidChannel("Bad 'one'"), "Invalid update channel 'Bad 'one''."},
        {ManifestError::invalidBaseURL(" http://x "), "Updates URL must be a valid HTTPS URL (got ' http://x ')."},
        {ManifestError::noMatchingArtifact("ARM64"),
         "No macOS (ARM64) installer archive was found in the update manifest."},
        {ManifestError::invalidArtifactURL("../x.zip\n"), "Unsafe or invalid download URL in manifest: '../x.zip\n'."},
        {ManifestError::checksumMismatch("a", "b"), "Downloaded file failed SHA-512 integrity verification."},
        {ManifestError::missingVersion(), "Update manifest is missing a version field."},
        {ManifestError::missingChecksum(), "Update manifest entry is missing a SHA-512 checksum."},
    };
    for (const auto& [error, message] : cases) {
        // The comparison with a std::string goes by content, even where what() yields a C string.
        EXPECT_EQ(error.what(), message);
        EXPECT_EQ(error.errorDescription(), message);
    }
}

TEST(ManifestError, EqualWhenSameCaseAndValues) {
    EXPECT_EQ(ManifestError::invalidChannel("x"), ManifestError::invalidChannel("x"));
    EXPECT_NE(ManifestError::invalidChannel("x"), ManifestError::invalidChannel("y"));
    // Equal text is not enough: "x" as a channel differs from "x" as a base URL.
    EXPECT_NE(ManifestError::invalidChannel("x"), ManifestError::invalidBaseURL("x"));
    EXPECT_EQ(ManifestError::checksumMismatch("a", "b"), ManifestError::checksumMismatch("a", "b"));
    // The second value takes part in the comparison too, so errors that share just the expected
    // digest differ.
    EXPECT_NE(ManifestError::checksumMismatch("a", "b"), ManifestError::checksumMismatch("a", "c"));
    EXPECT_EQ(ManifestError::checksumMismatch("a", "b").actual(), "b");
    EXPECT_EQ(ManifestError::missingVersion(), ManifestError::missingVersion());
}
