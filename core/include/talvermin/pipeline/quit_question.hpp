#pragma once
// The running-application question, as the pipeline hands it to a front end: the front end
// answers it once, whenever the user has decided; a cancelled run withdraws it, and then the
// answer is "no" whatever comes later. Copies share one question.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace talvermin {

class QuitQuestion {
public:
    explicit QuitQuestion(std::stop_token withdrawn) : state_(std::make_shared<State>()) {
        state_->withdrawn = std::move(withdrawn);
    }

    // The user's answer: true for "Close & Install". Only the first answer counts.
    void answer(bool closeAndInstall) const {
        {
            std::lock_guard lock(state_->mutex);
            if (state_->answer) return;
            state_->answer = closeAndInstall;
        }
        state_->answered.notify_all();
    }

    // The run has been cancelled: the question need not be shown, or can be closed.
    bool isWithdrawn() const { return state_->withdrawn.stop_requested(); }
    std::stop_token withdrawal() const { return state_->withdrawn; }

    // Waits for the answer; false when it was "no" or the question was withdrawn first.
    bool waitForAnswer() const {
        std::unique_lock lock(state_->mutex);
        state_->answered.wait(lock, state_->withdrawn, [&] { return state_->answer.has_value(); });
        return state_->answer.value_or(false) && !state_->withdrawn.stop_requested();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable_any answered;
        std::optional<bool> answer;
        std::stop_token withdrawn;
    };
    std::shared_ptr<State> state_;
};

} // namespace talvermin
