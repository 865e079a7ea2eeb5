#pragma once
// The error kind of configuration and manifest handling: eight cases, each with a fixed English
// message into which the values it carries are put as they are. Two errors are equal when they
// are the same case with equal values. It has no detail.

#include <string>

#include "talvermin/failure/failure.hpp"

namespace talvermin {

class ManifestError : public Failure {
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
    // The one text the case carries: the channel, the base URL as given, the architecture or
    // the artifact path; empty for the other cases.
    const std::string& value() const { return value_; }
    // checksumMismatch: the digest the manifest gives and the digest of the file; empty otherwise.
    const std::string& expected() const { return expected_; }
    const std::string& actual() const { return actual_; }

    bool operator==(const ManifestError& other) const {
        return case_ == other.case_ && value_ == other.value_ && expected_ == other.expected_ &&
               actual_ == other.actual_;
    }

private:
    ManifestError(Case errorCase, const std::string& message, std::string value = {});

    Case case_;
    std::string value_;
    std::string expected_;
    std::string actual_;
};

} // namespace talvermin
