#pragma once
// Hands the cancelling signals, which arrive on the signal watch's thread, to the main thread:
// to the action set for the moment (the configuration alert, then the window).

#include <QObject>
#include <functional>
#include <mutex>

namespace talvermin::qt {

class SignalRelay {
public:
    std::function<void()> action; // main thread only

    // The signal watch's thread.
    void relay();
    // From now on signals go to `receiver`'s thread; true when one came before.
    bool attach(QObject* receiver);
    void detach();

private:
    std::mutex mutex_;
    QObject* receiver_ = nullptr;
    int early_ = 0;
};

} // namespace talvermin::qt
