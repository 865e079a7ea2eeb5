#include "talvermin/system/installer_step_error.hpp"

#include "talvermin/net/retry.hpp"
#include "talvermin/net/url.hpp"
#include "talvermin/text/text.hpp"

namespace talvermin {

InstallerStepError InstallerStepError::httpError(std::int64_t statusCode, std::string url, std::string retryAfter) {
    // The error keeps the URL as requested; the message shows it without credentials.
    InstallerStepError error(Case::httpError, "Download server returned HTTP " + std::to_string(statusCode) + " for " +
                                                  withoutCredentials(url) + "." + retryAfterSentence(retryAfter));
    error.statusCode_ = statusCode;
    error.url_ = std::move(url);
    error.retryAfter_ = std::move(retryAfter);
    return error;
}

InstallerStepError InstallerStepError::processFailed(std::string command, std::string standardError) {
    const auto trimmed = text::trimWhiteSpace(standardError);
    InstallerStepError error(Case::processFailed,
                             trimmed.empty() ? command + " failed." : command + " failed: " + std::string(trimmed));
    error.command_ = std::move(command);
    error.standardError_ = std::move(standardError);
    return error;
}

InstallerStepError InstallerStepError::teamIdentifierMismatch(std::string expected, std::string actual) {
    InstallerStepError error(Case::teamIdentifierMismatch, "Downloaded app signature Team ID (" + actual +
                                                               ") does not match this installer (" + expected + ").");
    error.expected_ = std::move(expected);
    error.actual_ = std::move(actual);
    return error;
}

InstallerStepError InstallerStepError::appBundleNotFound() {
    return {Case::appBundleNotFound, "Talvermin IDE.app was not found inside the downloaded archive."};
}

InstallerStepError InstallerStepError::userCancelled() { return {Case::userCancelled, "Installation cancelled."}; }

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
