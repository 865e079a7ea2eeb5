#pragma once
// How the helpers' libraries say what went wrong: a reason in the words the helper writes to
// its standard error (text taken from an archive or a bundle already escaped where it needs to
// be), and, where one check finds several things, the others after it.
// `std::optional<Problem>` is "nothing wrong, or why"; `Checked<T>` is a value, or why there is
// none.

#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace talvermin::helpers {

struct Problem {
    explicit Problem(std::string why, std::vector<std::string> andMore = {})
        : reason(std::move(why)), more(std::move(andMore)) {}

    std::string reason;
    std::vector<std::string> more; // what else the same check found, in its order
};

template <typename T>
class Checked {
public:
    Checked(T value) : outcome_(std::in_place_index<0>, std::move(value)) {}
    Checked(Problem problem) : outcome_(std::in_place_index<1>, std::move(problem)) {}

    explicit operator bool() const { return outcome_.index() == 0; }
    T& operator*() { return std::get<0>(outcome_); }
    const T& operator*() const { return std::get<0>(outcome_); }
    T* operator->() { return &std::get<0>(outcome_); }
    const T* operator->() const { return &std::get<0>(outcome_); }
    // Only without a value.
    const Problem& problem() const { return std::get<1>(outcome_); }

private:
    std::variant<T, Problem> outcome_;
};

} // namespace talvermin::helpers
