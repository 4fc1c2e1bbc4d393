#pragma once

// The About tab's logic: the version text from the information dictionary,
// the three links, and the uninstall: the confirmation, the removal, the
// report, and the report's button that shows the installed program in the
// file manager and quits. Main thread only; the uninstall runs synchronously
// inside the button's action.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Parlowen/preferences/PrivacyTab.h"
#include "Parlowen/services/BundleInfo.h"
#include "Parlowen/services/UninstallManager.h"
#include "platform/runtime/Resources.h"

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
    static constexpr const char* uninstallButton = "Uninstall Parlowen…";
    static constexpr const char* confirmTitle = "Uninstall Parlowen?";
    static constexpr const char* cancel = "Cancel";
    static constexpr const char* confirm = "Uninstall";
    static constexpr const char* reportTitle = "Parlowen data removed";
    static constexpr const char* reportButton = "Show program folder + quit";
    // A package's program is removed with the package, not from its folder.
    static constexpr const char* reportButtonForPackage = "Quit";
};

// "<short version> (build <build>)", "?" for a value that is missing or not text.
std::string versionText(const InfoDictionary& info);

// How the user finishes after the cleanup: removing `package`, the Debian
// package that installed the program, or else deleting the program.
std::string uninstallFinishText(const std::optional<std::string>& package);
// The tab's description of the uninstall.
std::string uninstallDescription(const std::optional<std::string>& package);
// The confirmation's message: everything that goes (the keyring's secrets
// by name), then what stays and why (`kept`, one paragraph each).
std::string uninstallConfirmation(const std::optional<std::string>& package, const std::vector<std::string>& kept);
// The report alert's message for an uninstall's result.
std::string uninstallReport(const UninstallManager::Result& result, const std::optional<std::string>& package);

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
        // The Debian package the running program came with: the report then
        // says how to remove it, and its button only quits.
        std::optional<std::string> package = debianPackageOf(platform::executablePath());
        // What the uninstall leaves, and why (StoredFolder::keptReason).
        std::vector<std::string> kept = {};
    };

    explicit AboutTabModel(Dependencies dependencies) : deps_(std::move(dependencies)) {}

    std::string version() const { return versionText(deps_.info); }
    std::string uninstallDescription() const { return parlowen::uninstallDescription(deps_.package); }
    const std::optional<UninstallManager::Result>& uninstallResult() const { return result_; }

    void openWebsite();
    void openPrivacyPolicy();
    void getInTouch();

    // "Uninstall Parlowen…": the confirmation; on "Uninstall" the removal,
    // then the report until its button is pressed, which shows the program's
    // folder (unless a package holds the program) and quits.
    void uninstallPressed();

private:
    void showReportUntilAnswered();

    Dependencies deps_;
    std::optional<UninstallManager::Result> result_;
};

}  // namespace parlowen
