#pragma once
// The one shape of every failure the installer tells of itself:
// - the message: the user's words, what the window and the terminal show (what());
// - the detail: the words of the tool or library behind it, for whoever asks for the technical
//   reason (the support log, the terminal's "Details:" line); always escaped, one line of text
//   for each of its lines; empty when the message is all there is;
// - the case, in each kind made from it, with a named accessor for every value the case carries.
// Errors of the platform (std::system_error, std::filesystem::filesystem_error) keep their own
// type and the platform's message; the displays read any error through errorMessage().

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace talvermin {

class Failure : public std::runtime_error {
public:
    explicit Failure(const std::string& message, std::string_view detail = {});

    // The message, as what() gives it.
    std::string errorDescription() const { return what(); }
    const std::string& detail() const noexcept { return detail_; }

private:
    std::string detail_;
};

// The message a failure shows: the error's own text ("Unknown error." for what is no exception).
std::string errorMessage(const std::exception_ptr& error);
// Its detail; empty for an error that is not a Failure.
std::string errorDetail(const std::exception_ptr& error);

} // namespace talvermin
