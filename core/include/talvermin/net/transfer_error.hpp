#pragma once
// A failed HTTPS transfer (connection, TLS, time-out, refused redirect, broken body, proxy),
// told in a few plain words that name the server or proxy; libcurl's own account of it is the
// detail.

#include <string>
#include <string_view>

#include "talvermin/failure/failure.hpp"

namespace talvermin {

class TransferError : public Failure {
public:
    TransferError(int curlCode, const std::string& message, std::string_view detail = {})
        : Failure(message, detail), curlCode_(curlCode) {}
    // libcurl's code for what went wrong (CURLE_…).
    int curlCode() const { return curlCode_; }

private:
    int curlCode_;
};

} // namespace talvermin
