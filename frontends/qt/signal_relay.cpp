/*
 * Counts signals that find no receiver and posts the others to its thread; one mutex guards both,
 * so none slips between counting and attaching.
 */
#include "signal_relay.hpp"

namespace talvermin::qt {

void SignalRelay::relay() {
    std::lock_guard lock(mutex_);
    if (receiver_ == nullptr) {
        ++early_;
        return;
    }
    // The action is read when the queued call runs, not when the signal arrives.
    QMetaObject::invokeMethod(receiver_, [this] { if (action) action(); }, Qt::QueuedConnection);
}

bool SignalRelay::attach(QObject* receiver) {
    std::lock_guard lock(mutex_);
    receiver_ = receiver;
    return early_ > 0;
}

void SignalRelay::detach() {
    std::lock_guard lock(mutex_);
    receiver_ = nullptr;
}

} // namespace talvermin::qt
