#pragma once
// The signals that cancel an install (SIGINT, SIGTERM, SIGHUP), taken on a thread of their own
// and handed to a handler, each time one arrives. Both front ends use it.

#include <atomic>
#include <csignal>
#include <functional>
#include <thread>

namespace talvermin::platform {

class SignalWatch {
public:
    using Handler = std::function<void(int signal)>;

    // Blocks the signals in the calling thread and starts watching. Create it before any other
    // thread, so that every thread inherits the mask and none of them is ended by a signal.
    // SIGPIPE is ignored from then on: a reader that goes away shows as a write that fails
    // (EPIPE), which the front end takes as its terminal gone, never as the end of the process.
    explicit SignalWatch(Handler handler);
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;
    // Stops watching: once it returns, the handler is never called again. The signals stay
    // blocked: one that comes while the installer is ending no longer changes how it ends.
    ~SignalWatch();

    static const sigset_t& cancellingSignals();
    // Ignores SIGPIPE for this process (the programs it starts get the default back): call it
    // first thing, before anything is written.
    static void ignoreBrokenPipes();

private:
    void watch();

    Handler handler_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

} // namespace talvermin::platform
