#pragma once

// Registers the General, Tips and Per-App pages and the Dictation tab's
// sections in the Preferences window's page table, over the services the
// composition root owns.

#include <functional>
#include <memory>
#include <string>

#include "Parlowen/preferences/ApiKeyField.h"
#include "Parlowen/preferences/DictationSettings.h"
#include "Parlowen/preferences/PerAppRules.h"

namespace platform {
class ApplicationPicker;
class ForeignPreferences;
class LoginItemService;
class Pasteboard;
}  // namespace platform
namespace platform::ui {
class AlertPresenter;
class BecameActiveSource;
}  // namespace platform::ui

namespace parlowen {

class AudioDeviceCatalog;
class HotkeyManager;
class KeychainStore;
class OnDeviceSpeechModel;
class PreferencesPages;

struct StandardTabsServices {
    HotkeyManager* hotkey = nullptr;
    AudioDeviceCatalog& catalog;
    platform::ForeignPreferences& foreign;
    platform::LoginItemService& loginItems;
    platform::ui::AlertPresenter& alerts;
    KeychainStore& keychain;
    platform::Pasteboard& pasteboard;
    platform::ui::BecameActiveSource& becameActive;
    platform::ApplicationPicker& applicationPicker;
    // The cloud transcription service's base URL (its host shows in texts).
    std::string groqBaseURL;
    ApiKeyPages keyPages = {};
    // The system recogniser's on-device model for the user's language; none
    // where no model knows it.
    OnDeviceSpeechModel* onDeviceSpeechModel = nullptr;
    // The recogniser dictation uses now; none: the desktop's own.
    std::function<RecognizerInUse()> recognizerInUse;
    // Installed from the distribution's package: updates come only through
    // the package manager, so the General tab offers no update switch.
    bool updatesThroughPackageManager = false;
    // The folder that holds the user's autostart entries.
    std::string autostartFolder;
};

// The services must outlive the pages built from them.
void registerStandardTabs(PreferencesPages& pages, std::shared_ptr<StandardTabsServices> services);

}  // namespace parlowen
