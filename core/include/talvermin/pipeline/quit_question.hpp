#pragma once
// The running-application question, as the pipeline hands it to a front end: the front end
// answers it once, whenever the user has decided; a cancelled run withdraws it, and then the
// answer is "no" whatever comes later. Copies share one question.

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <sys/types.h>
#include <vector>

namespace talvermin {

// A copy of the application that a "yes" closes, so that the user knows which.
struct RunningCopy {
    pid_t processIdentifier = -1;
    std::filesystem::path bundle; // empty when it cannot be told
};

class QuitQuestion {
public:
    explicit QuitQuestion(std::stop_token withdrawn, std::vector<RunningCopy> copies = {})
        : state_(std::make_shared<State>()) {
        state_->withdrawn = std::move(withdrawn);
        state_->copies = std::move(copies);
    }

    // The copies that will be closed.
    const std::vector<RunningCopy>& copies() const { return state_->copies; }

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
        std::vector<RunningCopy> copies;
    };
    std::shared_ptr<State> state_;
};

} // namespace talvermin
