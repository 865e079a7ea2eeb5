#include "talvermin/platform/signal_watch.hpp"

#include <pthread.h>

namespace talvermin::platform {

const sigset_t& SignalWatch::cancellingSignals() {
    static const sigset_t signals = [] {
        sigset_t set;
        sigemptyset(&set);
        for (int number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, number);
        return set;
    }();
    return signals;
}

void SignalWatch::ignoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

SignalWatch::SignalWatch(Handler handler) : handler_(std::move(handler)) {
    ignoreBrokenPipes();
    pthread_sigmask(SIG_BLOCK, &cancellingSignals(), nullptr);
    thread_ = std::thread(&SignalWatch::watch, this);
}

SignalWatch::~SignalWatch() {
    stopping_ = true;
    // Wakes sigwait with a signal aimed at the watcher alone; it is never taken for a real one.
    pthread_kill(thread_.native_handle(), SIGHUP);
    thread_.join();
}

void SignalWatch::watch() {
    for (;;) {
        int number = 0;
        if (sigwait(&cancellingSignals(), &number) != 0) continue;
        if (stopping_) return;
        handler_(number);
    }
}

} // namespace talvermin::platform
