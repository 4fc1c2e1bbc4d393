#pragma once

#include <functional>

#include "platform/workspace/ApplicationPicker.h"

class QWidget;

namespace platform {

// Qt's own file chooser (not the desktop's portal, so the sidebar can list
// the applications folders), filtered to "*.desktop", one existing file.
class QtApplicationPicker final : public ApplicationPicker {
public:
    // `parent`: the window the chooser is modal to, looked up on each choice.
    explicit QtApplicationPicker(std::function<QWidget*()> parent = {}) : parent_(std::move(parent)) {}
    std::optional<std::filesystem::path> choose(const ApplicationPickerRequest& request) override;

private:
    std::function<QWidget*()> parent_;
};

}  // namespace platform
