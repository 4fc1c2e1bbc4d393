#pragma once

#include <deque>
#include <string>
#include <vector>

#include "platform/ui/AlertPresenter.h"

namespace platform::ui {

// Test double: records every alert it is asked to show and answers from a
// script of button indices (then with the default answer once the script is used up).
// An alert's field answers with the text scripted for it, else its prefill.
class FakeAlertPresenter final : public AlertPresenter {
public:
    explicit FakeAlertPresenter(int defaultAnswer = 0) : defaultAnswer_(defaultAnswer) {}

    // Queues the answer for the next alert.
    void answerNext(int buttonIndex) { script_.push_back(buttonIndex); }
    void setDefaultAnswer(int buttonIndex) { defaultAnswer_ = buttonIndex; }
    // Queues what the user types into the next alert that has a field (replacing its prefill).
    void typeNext(std::string text) { typed_.push_back(std::move(text)); }

    int run(const Alert& alert) override;
    AlertResponse respond(const Alert& alert) override;

    const std::vector<Alert>& shown() const { return shown_; }

private:
    int defaultAnswer_;
    std::deque<int> script_;
    std::deque<std::string> typed_;
    std::vector<Alert> shown_;
};

}  // namespace platform::ui
