/*
 * Keeps a failure's message as given and its detail escaped for display, and gets both texts back
 * from a stored exception by rethrowing it and catching by type.
 */
#include "talvermin/failure/failure.hpp"

#include "talvermin/text/text.hpp"

namespace talvermin {

Failure::Failure(const std::string& message, std::string_view detail)
    : std::runtime_error(message), detail_(text::shownSafelyByLine(detail)) {}

std::string errorMessage(const std::exception_ptr& error) {
    try {
        // `error` must not be null: rethrowing a null pointer is undefined.
        std::rethrow_exception(error);
    } catch (const std::exception& exception) {
        return exception.what();
    } catch (...) {
        return "Unknown error.";
    }
}

std::string errorDetail(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const Failure& failure) {
        return failure.detail();
    } catch (...) {
        return {};
    }
}

} // namespace talvermin
