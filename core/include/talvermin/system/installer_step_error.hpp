#pragma once
// The error kind of the download and system steps: five cases with fixed English messages.
// `userCancelled` is the system-wide signal of cancellation.

#include <cstdint>
#include <exception>
#include <string>

namespace talvermin {

class InstallerStepError : public std::exception {
public:
    enum class Case { httpError, processFailed, teamIdentifierMismatch, appBundleNotFound, userCancelled };

    // `retryAfter`: the answer's Retry-After as sent, when it had one; the message then says it.
    static InstallerStepError httpError(std::int64_t statusCode, std::string url, std::string retryAfter = {});
    // `command` is the tool's file name; `stderr` its diagnostic output, kept untrimmed.
    static InstallerStepError processFailed(std::string command, std::string stderrText);
    static InstallerStepError teamIdentifierMismatch(std::string expected, std::string actual);
    static InstallerStepError appBundleNotFound();
    static InstallerStepError userCancelled();

    Case errorCase() const { return case_; }
    std::int64_t statusCode() const { return statusCode_; }
    // url (httpError), command (processFailed), expected (teamIdentifierMismatch)
    const std::string& first() const { return first_; }
    // stderr (processFailed), actual (teamIdentifierMismatch), Retry-After (httpError)
    const std::string& second() const { return second_; }

    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& errorDescription() const { return message_; }

    bool operator==(const InstallerStepError& other) const {
        return case_ == other.case_ && statusCode_ == other.statusCode_ && first_ == other.first_ &&
               second_ == other.second_;
    }

private:
    InstallerStepError(Case errorCase, std::int64_t statusCode, std::string first, std::string second,
                       std::string message);

    Case case_;
    std::int64_t statusCode_;
    std::string first_;
    std::string second_;
    std::string message_;
};

bool isUserCancelled(const std::exception_ptr& error);

} // namespace talvermin
