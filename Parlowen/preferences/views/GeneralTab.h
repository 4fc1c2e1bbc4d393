#pragma once

// The General tab: launch at login, the four shortcuts, live feedback, the
// audio devices, the system dictation shortcut, updates and the menu-bar
// icon, in that order. Every control writes straight into the store.

#include <array>
#include <memory>
#include <string>

#include <QWidget>

#include "Parlowen/preferences/GeneralSettings.h"
#include "platform/runtime/Observable.h"

class QLabel;

namespace platform {
class ForeignPreferences;
class LoginItemService;
class Workspace;
}  // namespace platform

namespace parlowen {

class GestureRow;
class HotkeyManager;

// Children: "audioDevices" ("microphone", "speakers"); "hygiene" ("status"
// with "symbol", "title", "detail"; "disable", "openSettings", "refresh",
// "disableError"; "progress").
class AudioDevicesSection;
class DictationHygieneSection : public QWidget {
public:
    DictationHygieneSection(PreferencesStore& preferences, platform::ForeignPreferences& foreign,
                            platform::Workspace& workspace, platform::Executor& main, QWidget* parent = nullptr);
    ~DictationHygieneSection() override;
    DictationHygiene& model() { return *model_; }

private:
    void show();
    std::unique_ptr<DictationHygiene> model_;
    QWidget* rows_;
    platform::Subscription subscription_;
};

// Children: "startup", "shortcuts" (rows "dictationRow", "readAloudRow",
// "summarizeRow", "notepadRow"), "liveFeedback" ("liveFeedbackPicker",
// "footer"), "audioDevices", "hygiene", "updates" ("autoUpdate", or
// "packageManagerUpdates" for a package install), "menuBar" ("hideMenuBarIcon").
class GeneralTab : public QWidget {
public:
    struct Dependencies {
        PreferencesStore& preferences;
        HotkeyManager* hotkey;
        AudioDeviceCatalog& catalog;
        platform::ForeignPreferences& foreign;
        platform::LoginItemService& loginItems;
        platform::Workspace& workspace;
        platform::Executor& main;
        // Installed from the distribution's package: the package manager
        // brings updates, and no switch pretends otherwise.
        bool updatesThroughPackageManager = false;
        // What the launch-at-login section opens for the user's autostart entries.
        std::string autostartFolder;
    };
    explicit GeneralTab(Dependencies dependencies, QWidget* parent = nullptr);
    ~GeneralTab() override;

    GestureRow* gestureRow(std::size_t index) const { return rows_[index]; }

private:
    std::array<GestureRow*, 4> rows_{};
    platform::SubscriptionSet subscriptions_;
};

}  // namespace parlowen
