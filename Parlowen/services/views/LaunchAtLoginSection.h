#pragma once

#include <string>

#include <QWidget>

#include "Parlowen/services/LoginItemManager.h"
#include "platform/runtime/Observable.h"

class QLabel;

namespace platform {
class Workspace;
}
namespace platform::ui {
class PushButton;
class Section;
class ToggleRow;
}  // namespace platform::ui

namespace parlowen {

// The "Startup" settings section: the launch-at-login switch, and while the
// system waits for the user's approval a notice with a button that opens
// the folder of the user's autostart entries (the desktop starts what is
// there at login). Owns its LoginItemManager for its lifetime and refreshes
// it each time it is shown, so a change made elsewhere shows when the
// section comes back.
// Children: "startup" (the section), "launchAtLogin" (its toggle row, with
// "toggle"), "approvalNotice", "approvalTitle", "approvalText",
// "approvalSymbol", "openAutostartFolder" (only with a folder to open).
class LaunchAtLoginSection : public QWidget {
public:
    LaunchAtLoginSection(platform::LoginItemService& service, platform::Workspace& workspace,
                         std::string autostartFolder = {}, QWidget* parent = nullptr);
    ~LaunchAtLoginSection() override;

    LoginItemManager& manager() { return manager_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void showStatus(platform::LoginItemStatus status);
    void tintSymbol();

    LoginItemManager manager_;
    platform::Workspace& workspace_;
    std::string autostartFolder_;
    platform::ui::Section* section_;
    platform::ui::ToggleRow* toggle_;
    QWidget* notice_;
    QLabel* symbol_;
    QWidget* buttonRow_;
    platform::ui::PushButton* openButton_;
    platform::Subscription statusSubscription_;
};

}  // namespace parlowen
