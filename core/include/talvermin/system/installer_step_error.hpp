#pragma once
// The error kind of the download and system steps: five cases with fixed English messages into
// which the values they carry are put as they are. `userCancelled` is the system-wide signal of
// cancellation. It has no detail: a tool's whole report is its `standardError()`.

#include <cstdint>
#include <exception>
#include <string>

#include "talvermin/failure/failure.hpp"

namespace talvermin {

class InstallerStepError : public Failure {
public:
    enum class Case { httpError, processFailed, teamIdentifierMismatch, appBundleNotFound, userCancelled };

    // `retryAfter`: the answer's Retry-After as sent, when it had one; the message then says it.
    static InstallerStepError httpError(std::int64_t statusCode, std::string url, std::string retryAfter = {});
    // `command` is the tool's file name; `standardError` its diagnostic output, kept untrimmed.
    static InstallerStepError processFailed(std::string command, std::string standardError);
    static InstallerStepError teamIdentifierMismatch(std::string expected, std::string actual);
    static InstallerStepError appBundleNotFound();
    static InstallerStepError userCancelled();

    Case errorCase() const { return case_; }

    // httpError: the status, the URL as requested and the Retry-After as sent (empty without one).
    std::int64_t statusCode() const { return statusCode_; }
    const std::string& url() const { return url_; }
    const std::string& retryAfter() const { return retryAfter_; }
    // processFailed: the tool's file name and its diagnostic output.
    const std::string& command() const { return command_; }
    const std::string& standardError() const { return standardError_; }
    // teamIdentifierMismatch: the installer's own Team ID and the downloaded application's.
    const std::string& expected() const { return expected_; }
    const std::string& actual() const { return actual_; }

    bool operator==(const InstallerStepError& other) const {
        return case_ == other.case_ && statusCode_ == other.statusCode_ && url_ == other.url_ &&
               retryAfter_ == other.retryAfter_ && command_ == other.command_ &&
               standardError_ == other.standardError_ && expected_ == other.expected_ && actual_ == other.actual_;
    }

private:
    InstallerStepError(Case errorCase, const std::string& message) : Failure(message), case_(errorCase) {}

    Case case_;
    std::int64_t statusCode_ = 0;
    std::string url_;
    std::string retryAfter_;
    std::string command_;
    std::string standardError_;
    std::string expected_;
    std::string actual_;
};

bool isUserCancelled(const std::exception_ptr& error);

} // namespace talvermin
