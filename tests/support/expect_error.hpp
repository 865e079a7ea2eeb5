/*
 * Turns the outcome of a call into a GoogleTest result, so that a failed check also tells what was
 * thrown instead, if anything.
 */
#pragma once
// Runs `action` and checks that it throws exactly `expected`.

#include <gtest/gtest.h>

#include <string>

namespace talvermin::test {

template <typename Error, typename Action>
::testing::AssertionResult throwsError(Action&& action, const Error& expected) {
    try {
        action();
    } catch (const Error& error) {
        // Equality is Error's own operator==, not a comparison of messages; an exception derived
        // from Error lands here too.
        if (error == expected) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "threw \"" << error.what() << "\", expected \"" << expected.what()
                                             << "\"";
    } catch (const std::exception& other) {
        return ::testing::AssertionFailure() << "threw another error: " << other.what();
    }
    return ::testing::AssertionFailure() << "did not throw; expected \"" << expected.what() << "\"";
}

} // namespace talvermin::test
