/*
 * Decides how long to wait for a busy server and does the waiting. busyServerWait() turns a 503 or
 * 429 answer with a Retry-After value into a number of seconds, or nullopt when there is none to
 * follow; waitOutBusyServer() hands that to waitUnlessStopped(), which counts down in whole
 * seconds and gives up as soon as a stop is requested.
 */
#include "talvermin/net/retry.hpp"

#include <condition_variable>
#include <cstdint>
#include <curl/curl.h>
#include <mutex>

#include "talvermin/text/text.hpp"

namespace talvermin {
namespace {

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// delay-seconds: digits only; a value too large to hold is simply very long.
std::optional<std::int64_t> delaySeconds(std::string_view text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::int64_t seconds = 0;
    for (const char c : text) {
        // Leaves before the next step could overflow: at most a twentieth of the maximum, times
        // ten plus a digit, still fits.
        if (seconds > INT64_MAX / 20) return INT64_MAX;
        seconds = seconds * 10 + (c - '0');
    }
    return seconds;
}

} // namespace

std::optional<std::chrono::seconds> busyServerWait(long statusCode, std::string_view retryAfter,
                                                   std::chrono::system_clock::time_point now) {
    if (statusCode != 503 && statusCode != 429) return std::nullopt;
    const auto value = trimmed(retryAfter);
    if (value.empty()) return std::nullopt;
    std::int64_t seconds = 0;
    if (const auto delay = delaySeconds(value)) {
        seconds = *delay;
    } else if (value.find_first_of("0123456789") != std::string_view::npos && value.find(':') != std::string_view::npos) {
        const std::string date(value);
        // Takes a C string, hence the copy: a string_view need not end in a NUL.
        const time_t at = curl_getdate(date.c_str(), nullptr);
        if (at == -1) return std::nullopt;
        const auto left = std::chrono::system_clock::from_time_t(at) - now;
        // Rounded up so that the wait does not end before the given time: 90.2 s become 91. A date
        // in the past gives 0, which means try again at once.
        seconds = std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::seconds>(left).count());
    } else {
        return std::nullopt;
    }
    // A longer wait is refused, not shortened; the INT64_MAX of an oversized number ends here too.
    if (seconds > longestBusyServerWait.count()) return std::nullopt;
    return std::chrono::seconds(seconds);
}

std::string retryAfterSentence(std::string_view retryAfter) {
    const auto value = trimmed(retryAfter);
    if (value.empty()) return {};
    if (delaySeconds(value)) {
        return " The server asks to try again in " + std::string(value) + " s.";
    }
    return " The server asks to try again after " + text::shownSafely(value) + ".";
}

BusyServerWait waitOutBusyServer(long statusCode, std::string_view retryAfter, std::stop_token stop,
                                 const std::function<void(std::chrono::seconds, bool)>& show) {
    const auto wait = busyServerWait(statusCode, retryAfter, std::chrono::system_clock::now());
    if (!wait) return BusyServerWait::notAsked;
    bool begins = true;
    // `begins` is true for the first call of show() only. A wait of 0 s shows nothing and counts
    // as waited.
    const bool waited = waitUnlessStopped(*wait, std::move(stop), [&](std::chrono::seconds left) {
        show(left, begins);
        begins = false;
    });
    return waited ? BusyServerWait::waited : BusyServerWait::stopped;
}

bool waitUnlessStopped(std::chrono::steady_clock::duration duration, std::stop_token stop,
                       const std::function<void(std::chrono::seconds)>& tick) {
    using namespace std::chrono;
    // A steady clock, so that setting the system time neither stretches nor cuts the wait.
    const auto deadline = steady_clock::now() + duration;
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    for (;;) {
        const auto now = steady_clock::now();
        // Tested before the deadline, so a stop wins when both have come.
        if (stop.stop_requested()) return false;
        if (now >= deadline) return true;
        const auto left = deadline - now;
        if (tick) tick(ceil<seconds>(left));
        // To the next whole second left, so that each tick shows one second less.
        auto step = left % seconds(1);
        // With 2.3 s left the tick shows 3 and the step is 0.3 s. With exactly 2 s left the
        // remainder is 0, and a step of that length would show 2 again at once.
        if (step == steady_clock::duration::zero()) step = seconds(1);
        // The predicate stays false, so a spurious wakeup does not end the step; only its time or
        // a stop does. The mutex guards no data, it is there because the wait needs a lock.
        if (wake.wait_for(lock, stop, step, [] { return false; }), stop.stop_requested()) return false;
    }
}

} // namespace talvermin
