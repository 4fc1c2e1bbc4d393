#pragma once

// The program's composition: the real services on this desktop, the
// settings model, the dictation coordinator and the application coordinator
// over them. One object, built in the delegate's launch order.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "Parlowen/shell/AppDelegate.h"
#include "Parlowen/services/BundleLocation.h"
#include "platform/runtime/Environment.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Observable.h"
#include "platform/values/Uuid.h"

namespace platform::ui {
class AlertPresenter;
}

namespace parlowen {

class AppComposition {
public:
    struct Options {
        // Where the program runs from: automatic update checks only from an install location.
        BundleLocation::Status location = BundleLocation::Status::otherUnknown;
        // A JSGF grammar the recogniser's model is narrowed to (none: the full language model).
        std::optional<std::filesystem::path> recognizerGrammar;
    };

    AppComposition(platform::Environment environment, platform::Executor& main, platform::ui::AlertPresenter& alerts,
                   Options options);
    ~AppComposition();
    AppComposition(const AppComposition&) = delete;
    AppComposition& operator=(const AppComposition&) = delete;

    // The delegate's launch steps, in this order.
    void createSettings();
    void startCrashReporter();
    std::unique_ptr<DelegateCoordinator> makeCoordinator();

    // The `hideMenuBarIcon` setting (off before the settings exist).
    bool hideMenuBarIcon() const;
    // How "Quit Parlowen" ends the program (the delegate's terminate path).
    void setTerminate(std::function<void()> terminate);
    // Whether the user uninstalled: once the program has ended, what it
    // saved since goes too (UninstallManager::removeLeftovers).
    bool uninstalled() const { return uninstalled_; }

    // A queue card asks for the share link of an item; the application
    // coordinator answers it.
    platform::Signal<platform::Uuid> shareQueueItemRequested;

private:
    void registerReadAloudSections();
    // The AI Refinement section and the Privacy and About pages.
    void registerAIPrivacyAboutTabs();

    // The General, Tips, Dictation and Per-App pages, over the services made by makeCoordinator.
    void registerStandardPreferencesTabs();
    struct Parts;
    std::unique_ptr<Parts> parts_;
    std::function<void()> terminate_;
    bool uninstalled_ = false;
};

}  // namespace parlowen
