#pragma once
// A failed HTTPS transfer (connection, TLS, time-out, refused redirect, broken body), with
// libcurl's own message.

#include <stdexcept>
#include <string>

namespace talvermin {

class TransferError : public std::runtime_error {
public:
    TransferError(int curlCode, const std::string& message) : std::runtime_error(message), curlCode_(curlCode) {}
    int curlCode() const { return curlCode_; }

private:
    int curlCode_;
};

} // namespace talvermin
