#pragma once

// The system-wide accessibility view, plus this program's own text fields
// that take dictation. The desktop's accessibility layer never asks this
// process about itself (its bridge answers on the main thread, which may be
// the one waiting), so a field of our own window that should receive
// dictated text, such as the walkthrough's practice field, opts in with
// `acceptDictation`; while it has the focus in the active window it is the
// focused element. Everything else goes to the wrapped view. Main thread
// only (Qt widgets).

#include <functional>
#include <memory>
#include <string>

#include "platform/accessibility/Accessibility.h"

class QWidget;

namespace platform {

class OwnWindowsAccessibility : public Accessibility {
public:
    explicit OwnWindowsAccessibility(Accessibility& system) : system_(system) {}

    // Marks `field` (a QLineEdit, QTextEdit or QPlainTextEdit) as a place
    // for dictated text. `onDictated`, when given, hears every text that
    // dictation has just written into the field, after the field holds it;
    // typed keys and pastes never come through it. It lives as long as the field.
    static void acceptDictation(QWidget* field, std::function<void(const std::string&)> onDictated = {});

    bool isTrusted() override { return system_.isTrusted(); }
    Status requestTrust() override { return system_.requestTrust(); }
    void setMessagingTimeout(Duration timeout) override { system_.setMessagingTimeout(timeout); }
    Result<std::shared_ptr<AccessibleElement>> focusedElement() override;
    Result<std::shared_ptr<AccessibleElement>> searchFocusedElement() override;

private:
    // Our own field that takes dictation, while it has the focus in the active window.
    std::shared_ptr<AccessibleElement> ownFocusedField() const;

    Accessibility& system_;
};

}  // namespace platform
