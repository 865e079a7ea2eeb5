#pragma once
// The headless front end's main loop: work posted from any thread runs on the thread that
// calls run(), in the order posted, until stop().

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

namespace talvermin::headless {

class MainQueue {
public:
    // Looked at between pieces of work once the queue has been interrupted, and at least every
    // `watchInterval` from then on; a status it gives ends run() at once.
    using Watch = std::function<std::optional<int>()>;
    static constexpr std::chrono::milliseconds watchInterval{50};

    void post(std::function<void()> work) {
        {
            std::lock_guard lock(mutex_);
            work_.push_back(std::move(work));
        }
        wake_.notify_one();
    }

    // Runs `work` on this queue once `delay` has passed (unless run() has ended by then).
    void postAfter(std::chrono::steady_clock::duration delay, std::function<void()> work) {
        {
            std::lock_guard lock(mutex_);
            timers_.emplace(std::chrono::steady_clock::now() + delay, std::move(work));
        }
        wake_.notify_one();
    }

    // Runs posted work until stop(); returns the value given to stop(), or the one `watch` gave.
    int run(const Watch& watch = {}) {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (interrupted_ && watch) {
                lock.unlock();
                const auto status = watch();
                lock.lock();
                if (status) return *status;
            }
            const auto now = std::chrono::steady_clock::now();
            while (!timers_.empty() && timers_.begin()->first <= now) {
                work_.push_back(std::move(timers_.begin()->second));
                timers_.erase(timers_.begin());
            }
            if (work_.empty()) {
                if (result_) return *result_;
                const auto ready = [&] { return !work_.empty() || result_.has_value(); };
                auto until = timers_.empty() ? std::chrono::steady_clock::time_point::max() : timers_.begin()->first;
                if (interrupted_) until = std::min(until, now + watchInterval);
                if (until == std::chrono::steady_clock::time_point::max()) {
                    wake_.wait(lock, [&] { return ready() || interrupted_ || !timers_.empty(); });
                } else {
                    wake_.wait_until(lock, until, [&] { return ready() || (!timers_.empty() && timers_.begin()->first < until); });
                }
                continue;
            }
            auto work = std::move(work_.front());
            work_.pop_front();
            lock.unlock();
            work();
            lock.lock();
        }
    }

    // Ends run() once the work posted before this call has run.
    void stop(int result) {
        post([this, result] {
            std::lock_guard lock(mutex_);
            if (!result_) result_ = result;
        });
    }

    // From now on run() consults its watch; safe from any thread.
    void interrupt() {
        {
            std::lock_guard lock(mutex_);
            interrupted_ = true;
        }
        wake_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> work_;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers_;
    std::optional<int> result_;
    bool interrupted_ = false;
};

} // namespace talvermin::headless
