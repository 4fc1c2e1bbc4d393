#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace platform::ui {

enum class AlertStyle { informational, warning, critical };

// A text field below the alert's texts. Editable: 320 x 24, with its
// placeholder and prefilled text, and the keyboard focus when the alert
// opens. Read-only: 360 x 22, bordered, selectable, on the text background.
struct AlertTextField {
    std::string text;
    std::string placeholder;
    bool editable = true;
    // What a screen reader calls the field (the placeholder is gone once
    // there is text); empty: the alert's message.
    std::string name;
};

// The answer to an alert: the chosen button (-1 when it went away without a
// choice) and the text its field held then ("" without a field).
struct AlertResponse {
    int button = -1;
    std::string fieldText;
};

// One modal alert: a message, an optional informative text below it, and
// buttons in the order they are added (the first is the default button).
struct Alert {
    std::string messageText;
    std::string informativeText;
    AlertStyle style = AlertStyle::informational;
    std::vector<std::string> buttons;
    // The button Escape chooses. None: Escape chooses nothing, unless the
    // alert has a single button.
    std::optional<std::size_t> escapeButton;
    std::optional<AlertTextField> textField;
};

// Shows alerts and blocks until the user answers.
class AlertPresenter {
public:
    virtual ~AlertPresenter() = default;

    // Runs `alert` modally and returns the index of the chosen button in
    // `alert.buttons`, or -1 when the alert went away without a choice.
    virtual int run(const Alert& alert) = 0;
    // As run(), with the text of the alert's field.
    virtual AlertResponse respond(const Alert& alert) {
        return {run(alert), alert.textField ? alert.textField->text : std::string()};
    }
};

}  // namespace platform::ui
