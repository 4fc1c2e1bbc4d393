#pragma once

// Choosing one of the installed applications as the desktop's menu shows
// them (name and icon), for a rule about that application. Qt-free; the
// chooser on Qt is QtApplicationPicker.h.

#include <optional>
#include <string>

#include "platform/workspace/DesktopEntries.h"

namespace platform {

struct ApplicationPickerRequest {
    std::string message;  // what the user is asked
    std::string prompt;   // the button that chooses
};

class ApplicationPicker {
public:
    virtual ~ApplicationPicker() = default;
    // Runs the chooser modally; the chosen application, or none when cancelled.
    virtual std::optional<MenuApplication> choose(const ApplicationPickerRequest& request) = 0;
};

}  // namespace platform
