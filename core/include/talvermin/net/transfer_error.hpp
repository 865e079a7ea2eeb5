#pragma once
// A failed HTTPS transfer (connection, TLS, time-out, refused redirect, broken body, proxy),
// told in a few plain words that name the server or proxy; libcurl's own account of it is kept
// as the detail, for whoever wants the technical reason.

#include <stdexcept>
#include <string>

namespace talvermin {

class TransferError : public std::runtime_error {
public:
    TransferError(int curlCode, const std::string& message, std::string detail = {})
        : std::runtime_error(message), curlCode_(curlCode), detail_(std::move(detail)) {}
    int curlCode() const { return curlCode_; }
    const std::string& detail() const { return detail_; }

private:
    int curlCode_;
    std::string detail_;
};

} // namespace talvermin
