#include "platform/ui/testing/FakeAlertPresenter.h"

#include <algorithm>

namespace platform::ui {

int FakeAlertPresenter::run(const Alert& alert) {
    shown_.push_back(alert);
    int answer = defaultAnswer_;
    if (!script_.empty()) {
        answer = script_.front();
        script_.pop_front();
    }
    // An alert without buttons shows one "OK", as the real presenter does. An
    // answer past the buttons would be a broken script, not a user choice.
    const int buttonCount = std::max(1, static_cast<int>(alert.buttons.size()));
    if (answer < -1 || answer >= buttonCount) return -1;
    return answer;
}

AlertResponse FakeAlertPresenter::respond(const Alert& alert) {
    AlertResponse response{run(alert), {}};
    if (alert.textField) {
        response.fieldText = alert.textField->text;
        if (!typed_.empty()) {
            response.fieldText = std::move(typed_.front());
            typed_.pop_front();
        }
    }
    return response;
}

}  // namespace platform::ui
