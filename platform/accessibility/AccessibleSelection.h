#pragma once

// The selected text as accessibility shows it: the selection of the element
// with the keyboard focus, held by that element's process. It stands for the
// X11 PRIMARY selection on Wayland desktops, whose compositors hand their
// primary selection only to the program with the keyboard focus. Reading it
// posts no keystroke and borrows no clipboard. Main thread only.

#include "platform/accessibility/Accessibility.h"
#include "platform/pasteboard/PrimarySelection.h"

namespace platform {

class AccessibleSelection : public PrimarySelection {
public:
    explicit AccessibleSelection(Accessibility& accessibility);

    // The focused element's process while it has a selection of some length.
    std::optional<pid_t> ownerProcess() override;
    // Its selected text, each query waiting at most `timeout`.
    std::optional<std::string> text(std::chrono::milliseconds timeout) override;

private:
    std::shared_ptr<AccessibleElement> focused(std::chrono::milliseconds timeout);
    Accessibility& accessibility_;
};

}  // namespace platform
