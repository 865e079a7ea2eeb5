/*
 * Checks what the error types give back: their stored values, their equality, and the message and
 * detail meant for display. Errors are built through named factories or constructors and then read
 * through accessors. For display they travel as std::exception_ptr through errorMessage and
 * errorDetail, which must also cope with exceptions from outside this library.
 */
#include <gtest/gtest.h>

#include <system_error>

#include "talvermin/manifest/manifest_error.hpp"
#include "talvermin/net/transfer_error.hpp"
#include "talvermin/system/file_error.hpp"
#include "talvermin/system/installer_step_error.hpp"

using namespace talvermin;

// Each case's values come back under their own names, and no name answers for another case's value.
TEST(Failure, EveryValueIsReadByItsOwnName) {
    const auto http = InstallerStepError::httpError(503, "https://h/x.zip", "30");
    EXPECT_EQ(http.statusCode(), 503);
    EXPECT_EQ(http.url(), "https://h/x.zip");
    EXPECT_EQ(http.retryAfter(), "30");
    // Asking for a value the case does not have is allowed and gives an empty string, or 0 for the
    // status code further down.
    EXPECT_EQ(http.command(), "");

    const auto failed = InstallerStepError::processFailed("codesign", "  a\nb\n");
    EXPECT_EQ(failed.command(), "codesign");
    // The tool's output is stored untrimmed; trimming happens only when the message is built, as
    // the ditto row below shows.
    EXPECT_EQ(failed.standardError(), "  a\nb\n");
    EXPECT_EQ(failed.url(), "");
    EXPECT_EQ(failed.statusCode(), 0);

    const auto team = InstallerStepError::teamIdentifierMismatch("MINE", "unsigned");
    EXPECT_EQ(team.expected(), "MINE");
    EXPECT_EQ(team.actual(), "unsigned");
    EXPECT_EQ(team.command(), "");
    // The two values are not interchangeable: swapping expected and actual makes a different
    // error.
    EXPECT_NE(team, InstallerStepError::teamIdentifierMismatch("unsigned", "MINE"));

    const auto mismatch = ManifestError::checksumMismatch("want", "got");
    EXPECT_EQ(mismatch.expected(), "want");
    EXPECT_EQ(mismatch.actual(), "got");
    EXPECT_EQ(mismatch.value(), "");
    const auto channel = ManifestError::invalidChannel("nightly!");
    EXPECT_EQ(channel.value(), "nightly!");
    EXPECT_EQ(channel.expected(), "");
    // Both errors hold "want" and nothing else, so the kind of error alone must keep them apart.
    EXPECT_NE(ManifestError::invalidChannel("want"), ManifestError::checksumMismatch("want", ""));

    const NotEnoughSpaceError space("/tmp/x", 3000, 1000);
    EXPECT_EQ(space.folder(), "/tmp/x");
    EXPECT_EQ(space.needed(), 3000u);
    EXPECT_EQ(space.available(), 1000u);
}

// The message is what every display reads; the detail is the library's own words, escaped so that
// none of them can pass for a line of the terminal's or the log's own.
TEST(Failure, MessageAndEscapedDetail) {
    // In the first row the escape byte becomes the four characters \x1B, the carriage return \x0D
    // and the invalid byte \xFF, while the newline stays a real line break. Errors without library
    // text give an empty detail. The thrown int is no std::exception, so the fixed "Unknown
    // error." stands in for a message.
    const struct {
        std::exception_ptr error;
        std::string message, detail;
    } rows[] = {
        {std::make_exception_ptr(TransferError(7, "Cannot reach h.", "Failed to connect\x1b[2K\r\nto h\xff")),
         "Cannot reach h.", "Failed to connect\\x1B[2K\\x0D\nto h\\xFF"},
        {std::make_exception_ptr(InstallerStepError::processFailed("ditto", "bad\n")), "ditto failed: bad", ""},
        {std::make_exception_ptr(ManifestError::missingVersion()), "Update manifest is missing a version field.", ""},
        {std::make_exception_ptr(std::system_error(ENOENT, std::generic_category(), "Could not open \"a\"")),
         "Could not open \"a\": No such file or directory", ""},
        {std::make_exception_ptr(42), "Unknown error.", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.message);
        EXPECT_EQ(errorMessage(row.error), row.message);
        EXPECT_EQ(errorDetail(row.error), row.detail);
    }
    // The base class used directly: what() and errorDescription() give the same words, and the
    // detail is escaped here too.
    const Failure failure("Words.", "tool\x07");
    EXPECT_EQ(failure.errorDescription(), "Words.");
    EXPECT_STREQ(failure.what(), "Words.");
    EXPECT_EQ(failure.detail(), "tool\\x07");
}
