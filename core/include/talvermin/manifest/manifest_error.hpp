#pragma once
// The error kind of configuration and manifest handling: eight cases, each with a fixed
// English message (what()). Two errors are equal when they are the same case with equal values.

#include <exception>
#include <string>

namespace talvermin {

class ManifestError : public std::exception {
public:
    enum class Case {
        invalidChannel,
        invalidBaseURL,
        noMatchingArtifact,
        invalidArtifactURL,
        checksumMismatch,
        missingVersion,
        missingChecksum,
        webPageInsteadOfManifest,
    };

    static ManifestError invalidChannel(std::string channel);
    static ManifestError invalidBaseURL(std::string value);
    static ManifestError noMatchingArtifact(std::string arch);
    static ManifestError invalidArtifactURL(std::string artifactPath);
    static ManifestError checksumMismatch(std::string expected, std::string actual);
    static ManifestError missingVersion();
    static ManifestError missingChecksum();
    // What a captive portal, a login page or a misconfigured server sends.
    static ManifestError webPageInsteadOfManifest();

    Case errorCase() const { return case_; }
    // The carried text: channel, base URL, arch or artifact path; `expected` for a mismatch.
    const std::string& value() const { return value_; }
    const std::string& expected() const { return value_; }
    const std::string& actual() const { return second_; }

    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& errorDescription() const { return message_; }

    bool operator==(const ManifestError& other) const {
        return case_ == other.case_ && value_ == other.value_ && second_ == other.second_;
    }

private:
    ManifestError(Case errorCase, std::string value, std::string second, std::string message);

    Case case_;
    std::string value_;
    std::string second_;
    std::string message_;
};

} // namespace talvermin
