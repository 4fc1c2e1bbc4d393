#pragma once

// The About tab's logic: the version text from the information dictionary,
// the three links, and the uninstall: the confirmation, the removal, the
// report, and the report's button that shows the installed program in the
// file manager and quits. Main thread only; the uninstall runs synchronously
// inside the button's action.

#include <functional>
#include <optional>
#include <string>

#include "Parlowen/preferences/PrivacyTab.h"
#include "Parlowen/services/BundleInfo.h"
#include "Parlowen/services/UninstallManager.h"

namespace platform {
class Workspace;
}
namespace platform::ui {
class AlertPresenter;
}

namespace parlowen {

struct AboutText {
    static constexpr const char* name = "Parlowen";
    static constexpr const char* tagline = "Talk to your computer. Let your computer talk back.";
    static constexpr const char* version = "Version";
    static constexpr const char* learnMore = "Learn more";
    static constexpr const char* website = "Parlowen on the web";
    static constexpr const char* privacyPolicy = "Privacy policy";
    static constexpr const char* getInTouch = "Get in touch";
    static constexpr const char* uninstall = "Uninstall";
    static constexpr const char* uninstallDescription =
        "Removes everything Parlowen has stored on this computer — API keys, preferences, caches, and the "
        "launch-at-login registration. After cleanup, remove Parlowen with your package manager to finish.";
    static constexpr const char* uninstallButton = "Uninstall Parlowen…";
    static constexpr const char* confirmTitle = "Uninstall Parlowen?";
    // No permission grants in the list: this desktop keeps none per application.
    static constexpr const char* confirmMessage =
        "This removes everything Parlowen stored on this computer:\n\n• API keys in your keyring (OpenAI, Cartesia, "
        "ElevenLabs, Anthropic)\n• All app preferences (hotkeys, voices, learned vocabulary, custom tones)\n• Caches "
        "(diagnostic audio + Quon voice packs + neural models, ~50–100 MB)\n• Launch-at-login registration\n\nAfter "
        "cleanup, remove Parlowen with your package manager to finish. This cannot be undone.";
    static constexpr const char* cancel = "Cancel";
    static constexpr const char* confirm = "Uninstall";
    static constexpr const char* reportTitle = "Parlowen data removed";
    static constexpr const char* reportButton = "Show program folder + quit";
};

// "<short version> (build <build>)", "?" for a value that is missing or not text.
std::string versionText(const InfoDictionary& info);

// The report alert's message for an uninstall's result.
std::string uninstallReport(const UninstallManager::Result& result);

class AboutTabModel {
public:
    struct Dependencies {
        platform::ui::AlertPresenter& alerts;
        platform::Workspace& workspace;
        // Removes Parlowen's data (UninstallManager::uninstall over the services).
        std::function<UninstallManager::Result()> uninstall;
        // The application's terminate path.
        std::function<void()> terminate;
        InfoDictionary info = {};
        ProductLinks links = {};
        // The program the report's button shows in the file manager.
        std::string installedProgram = installedProgramPath();
    };

    explicit AboutTabModel(Dependencies dependencies) : deps_(std::move(dependencies)) {}

    std::string version() const { return versionText(deps_.info); }
    const std::optional<UninstallManager::Result>& uninstallResult() const { return result_; }

    void openWebsite();
    void openPrivacyPolicy();
    void getInTouch();

    // "Uninstall Parlowen…": the confirmation; on "Uninstall" the removal,
    // then the report until its button is pressed, which shows the program's
    // folder and quits.
    void uninstallPressed();

private:
    void showReportUntilAnswered();

    Dependencies deps_;
    std::optional<UninstallManager::Result> result_;
};

}  // namespace parlowen
