#include "talvermin/system/installer_step_error.hpp"

#include "talvermin/net/retry.hpp"
#include "talvermin/net/url.hpp"
#include "talvermin/text/text.hpp"

namespace talvermin {

InstallerStepError::InstallerStepError(Case errorCase, std::int64_t statusCode, std::string first, std::string second,
                                       std::string message)
    : case_(errorCase), statusCode_(statusCode), first_(std::move(first)), second_(std::move(second)),
      message_(std::move(message)) {}

InstallerStepError InstallerStepError::httpError(std::int64_t statusCode, std::string url, std::string retryAfter) {
    // The error keeps the URL as requested; the message shows it without credentials.
    std::string message = "Download server returned HTTP " + std::to_string(statusCode) + " for " +
                          withoutCredentials(url) + "." + retryAfterSentence(retryAfter);
    return {Case::httpError, statusCode, std::move(url), std::move(retryAfter), std::move(message)};
}

InstallerStepError InstallerStepError::processFailed(std::string command, std::string stderrText) {
    const auto trimmed = text::trimWhiteSpace(stderrText);
    std::string message = trimmed.empty() ? command + " failed." : command + " failed: " + std::string(trimmed);
    return {Case::processFailed, 0, std::move(command), std::move(stderrText), std::move(message)};
}

InstallerStepError InstallerStepError::teamIdentifierMismatch(std::string expected, std::string actual) {
    std::string message =
        "Downloaded app signature Team ID (" + actual + ") does not match this installer (" + expected + ").";
    return {Case::teamIdentifierMismatch, 0, std::move(expected), std::move(actual), std::move(message)};
}

InstallerStepError InstallerStepError::appBundleNotFound() {
    return {Case::appBundleNotFound, 0, {}, {}, "Talvermin IDE.app was not found inside the downloaded archive."};
}

InstallerStepError InstallerStepError::userCancelled() {
    return {Case::userCancelled, 0, {}, {}, "Installation cancelled."};
}

bool isUserCancelled(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const InstallerStepError& stepError) {
        return stepError.errorCase() == InstallerStepError::Case::userCancelled;
    } catch (...) {
        return false;
    }
}

} // namespace talvermin
