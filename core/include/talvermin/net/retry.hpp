#pragma once
// Waiting out a busy server and a lost connection. Every wait runs on the monotonic clock and
// ends at once on a stop.

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace talvermin {

// A 503 or 429 answer is waited out at most this many times for one request, and only when it
// asks for a wait no longer than this.
inline constexpr int busyServerRetries = 3;
inline constexpr std::chrono::seconds longestBusyServerWait{120};

// The wait that a 503 or 429 answer asks for with its Retry-After (delay-seconds, or an HTTP
// date measured from `now`): nullopt for another status, a missing or unreadable value, or a
// wait longer than longestBusyServerWait.
std::optional<std::chrono::seconds> busyServerWait(long statusCode, std::string_view retryAfter,
                                                   std::chrono::system_clock::time_point now);

// " The server asks to try again in 600 s." (or "after {date}"): what a failed request adds to
// its message when the server named a time; empty without one. The server's text is escaped.
std::string retryAfterSentence(std::string_view retryAfter);

// Takes the wait that a busy answer asks for (busyServerWait, measured now), telling `show` the
// whole seconds left as it counts down (`begins`: its first call). `notAsked` when the answer asks
// for no wait that is taken.
enum class BusyServerWait { notAsked, waited, stopped };
BusyServerWait waitOutBusyServer(long statusCode, std::string_view retryAfter, std::stop_token stop,
                                 const std::function<void(std::chrono::seconds left, bool begins)>& show);

// Waits `duration` unless `stop` comes first (then false, at once). `tick` is called with the
// whole seconds left, rounded up, at the start and then each second.
bool waitUnlessStopped(std::chrono::steady_clock::duration duration, std::stop_token stop,
                       const std::function<void(std::chrono::seconds left)>& tick = nullptr);

} // namespace talvermin
