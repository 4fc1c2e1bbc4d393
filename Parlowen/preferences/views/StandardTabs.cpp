/*
 * Fills the Preferences page table with factories. General and Tips become whole scrolling pages,
 * and the Dictation sections are registered by key. Each lambda builds a fresh widget from the
 * window's context plus the shared services whenever the page or section is shown. Capturing the
 * shared pointer keeps the services alive as long as any factory.
 */
#include "Parlowen/preferences/views/StandardTabs.h"

#include "Parlowen/preferences/views/DictationSections.h"
#include "Parlowen/preferences/views/GeneralTab.h"
#include "Parlowen/preferences/views/PreferencesWindow.h"
#include "Parlowen/preferences/views/TabWidgets.h"
#include "Parlowen/preferences/views/TipsTab.h"

namespace parlowen {

void registerStandardTabs(PreferencesPages& pages, std::shared_ptr<StandardTabsServices> services) {
    using S = PreferencesSection;
    // The pointer is moved into a local, and every lambda that needs it copies it.
    auto s = std::move(services);
    // Registers the icons used by the tabs before any page is built.
    tabviews::ensureTabSymbols();
    pages.setPage(PreferencesTab::general, [s](const PreferencesContext& c) -> QWidget* {
        return preferencesScrollingPage("generalPage",
                                        new GeneralTab({c.preferences, s->hotkey, s->catalog, s->foreign,
                                                        s->loginItems, c.workspace, c.main,
                                                        s->updatesThroughPackageManager, s->autostartFolder}));
    });
    pages.setPage(PreferencesTab::tips, [](const PreferencesContext& c) -> QWidget* {
        return preferencesScrollingPage("tipsPage", new TipsTab(c.preferences, c.replayOnboarding));
    });
    const std::string host = hostName(s->groqBaseURL);
    pages.setSection(S::dictationEngineMode, [s, host](const PreferencesContext& c) -> QWidget* {
        return new DictationEngineModeSection(c.preferences, s->alerts, host, s->onDeviceSpeechModel,
                                              s->recognizerInUse);
    });
    pages.setSection(S::groq, [s, host](const PreferencesContext& c) -> QWidget* {
        // The key field mixes shared services (keychain, pasteboard, key pages) with the
        // per-window workspace, main queue and preferences from the context.
        return new GroqSection(c.preferences,
                               ApiKeyField::Dependencies{.keychain = s->keychain, .pasteboard = s->pasteboard,
                                                         .workspace = c.workspace, .main = c.main,
                                                         .preferences = &c.preferences, .pages = s->keyPages},
                               host, s->becameActive);
    });
    pages.setSection(S::recognitionHints,
                     [](const PreferencesContext& c) -> QWidget* { return new RecognitionHintsSection(c.preferences); });
    pages.setSection(S::vocabularySuggestions, [](const PreferencesContext& c) -> QWidget* {
        return new VocabularySuggestionsSection(c.preferences);
    });
    pages.setSection(S::voiceCommands,
                     [](const PreferencesContext& c) -> QWidget* { return new VoiceCommandsSection(c.preferences); });
    pages.setSection(S::perAppRules, [s](const PreferencesContext& c) -> QWidget* {
        return new PerAppRulesSection(c.preferences, s->applicationPicker);
    });
}

}  // namespace parlowen
