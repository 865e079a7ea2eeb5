#pragma once
// The headless front end's main loop: work posted from any thread runs on the thread that
// calls run(), in the order posted, until stop().

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace talvermin::headless {

class MainQueue {
public:
    void post(std::function<void()> work) {
        {
            std::lock_guard lock(mutex_);
            work_.push_back(std::move(work));
        }
        wake_.notify_one();
    }

    // Runs posted work until stop(); returns the value given to stop().
    int run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return !work_.empty() || result_; });
            if (work_.empty()) return *result_;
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

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> work_;
    std::optional<int> result_;
};

} // namespace talvermin::headless
