// The AI Refinement section with its tone editor, and the Privacy and About
// pages, offscreen.

#include <QAbstractButton>
#include <QGraphicsOpacityEffect>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "Parlowen/preferences/views/AIRefinementTab.h"
#include "Parlowen/preferences/views/AboutTabView.h"
#include "Parlowen/preferences/views/testing/PreferencesFixture.h"
#include "Parlowen/preferences/views/PrivacyTabView.h"
#include "Parlowen/services/look/ThemePalette.h"
#include "platform/keychain/SecretStore.h"
#include "platform/pasteboard/testing/FakePasteboard.h"
#include "platform/ui/Buttons.h"
#include "platform/ui/Forms.h"
#include "platform/ui/IconRegistry.h"
#include "platform/ui/MenuPicker.h"
#include "platform/ui/testing/FakeAlertPresenter.h"
#include "platform/ui/Sheet.h"
#include "platform/ui/Surfaces.h"
#include "platform/ui/ThemeScope.h"
#include "platform/keychain/testing/FakeSecretStore.h"
#include "platform/testsupport/OtherPlatformWords.h"
#include "platform/ui/testing/ShownTexts.h"

namespace parlowen {
namespace {

using namespace preferencestest;
using platform::ui::findNamed;

// The five themes in which every screenshot is taken.
constexpr Theme kThemes[] = {Theme::hearth, Theme::summit, Theme::alpineDawn, Theme::dusk, Theme::chestnut};

// Shared host for the tab tests: keychain is built from secrets and from main in the base fixture,
// so it is declared after secrets; window is the themed widget each view is placed in.
class TabViewTest : public PreferencesViewTest {
protected:
    platform::FakeSecretStore secrets;
    KeychainStore keychain{secrets, main};
    platform::FakePasteboard pasteboard;
    platform::ui::ThemedBackground window;

    // Places the view in window with a margin-free layout, sizes and shows it, then settles so
    // layout and pending work finish before assertions. It sets a new layout on window, so each
    // test hosts a single view.
    void host(QWidget* view, QSize size) {
        window.resize(size);
        auto* box = new QVBoxLayout(&window);
        box->setContentsMargins(0, 0, 0, 0);
        box->addWidget(view);
        window.show();
        settle();
    }
    // Finds a named descendant of window; a name may be a slash-separated path such as
    // "tone_0/edit".
    template <class T = QWidget>
    T* child(const char* name) { return findNamed<T>(&window, name); }
    // True only when the widget exists and would be visible with window shown, so a hidden
    // ancestor makes it false.
    bool shown(const char* name) {
        auto* w = child(name);
        return w && w->isVisibleTo(&window);
    }
    // Item texts of a named MenuPicker in index order; the picker must exist.
    std::vector<std::string> pickerLabels(const char* name) {
        std::vector<std::string> out;
        auto* p = child<platform::ui::MenuPicker>(name);
        for (int i = 0; i < p->count(); ++i) out.push_back(p->itemText(i).toStdString());
        return out;
    }
    // For each theme, compares a screenshot named prefix-theme.png under kShots, of target or else
    // the whole window, with names listing the widgets concerned. The palette is reset to hearth
    // afterwards so later assertions run in the default theme.
    void shoot(const std::string& prefix, const std::vector<std::string>& names, QWidget* target = nullptr) {
        for (auto theme : kThemes) {
            setThemePalette(&window, palette(theme));
            platform::ui::testing::expectScreenshot(target ? target : &window,
                                                    kShots / (prefix + "-" + std::string(rawValue(theme)) + ".png"),
                                                    names);
        }
        setThemePalette(&window, palette(Theme::hearth));
    }
};

// ---- AI Refinement ----

class AIRefinementViewTest : public TabViewTest {
protected:
    AIRefinementSectionView* view = nullptr;
    // Counter behind newToneID, so the first new tone gets the id TONE-1.
    int ids = 0;

    void make() {
        view = new AIRefinementSectionView(std::make_unique<AIRefinementSectionModel>(AIRefinementSectionModel::Dependencies{
            .preferences = preferences, .keychain = keychain, .pasteboard = pasteboard, .workspace = workspace,
            .main = main, .newToneID = [this] { return "TONE-" + std::to_string(++ids); }}));
        host(view, {640, 1000});
    }
    // Settles first, so a sheet opened by the last click exists before editor() is read.
    CustomToneEditorView* editor() {
        settle();
        return view->editor();
    }
};

TEST_F(AIRefinementViewTest, AIOffHidesTheLibraryDisablesThePickerAndDimsTheKeyBlock) {
    preferences.aiRefinementEnabled.set(false);
    preferences.cleanUpModel.set(CleanUpModel::sonnet46);
    make();
    EXPECT_FALSE(shown("activeModelRow"));
    EXPECT_FALSE(shown("tonesSection"));
    // The stored model is a cloud one, so the advanced disclosure starts open even with AI off.
    EXPECT_TRUE(shown("advancedContent")) << "opened for the stored cloud model";
    EXPECT_FALSE(child("cloudModel")->isEnabled());
    EXPECT_TRUE(shown("keyBlock"));
    EXPECT_FALSE(child("keyBlock")->isEnabled());
    // Besides being disabled, the key block is dimmed with an opacity effect at half strength.
    EXPECT_DOUBLE_EQ(static_cast<QGraphicsOpacityEffect*>(child("keyBlock")->graphicsEffect())->opacity(), 0.5);
    shoot("ai-off", {"enableAI", "advanced", "cloudModel", "keyBlock"});

    // Turning AI on stores it and also switches punctuation polishing on.
    child<platform::ui::ToggleRow>("enableAI")->toggle()->click();
    settle();
    EXPECT_TRUE(preferences.aiRefinementEnabled());
    EXPECT_TRUE(preferences.polishPunctuationEnabled());
    EXPECT_TRUE(shown("activeModelRow"));
    EXPECT_TRUE(shown("tonesSection"));
    EXPECT_TRUE(child("cloudModel")->isEnabled());
    EXPECT_DOUBLE_EQ(static_cast<QGraphicsOpacityEffect*>(child("keyBlock")->graphicsEffect())->opacity(), 1.0);
    EXPECT_EQ(textOf(&window, "activeModelBadge/badgeText"), "Claude Sonnet 4.6 · cloud");
    // Only the two Claude models; the picker shows the stored one.
    EXPECT_EQ(pickerLabels("cloudModel"), (std::vector<std::string>{"Claude Sonnet 4.6 — Cloud · balanced · BYOK",
                                                                    "Claude Opus 4.7 — Cloud · highest quality · BYOK"}));
    // Choosing the second entry stores opus47 at once; the badge changes only after settle.
    child<platform::ui::MenuPicker>("cloudModel")->choose(1);
    EXPECT_EQ(preferences.cleanUpModel(), CleanUpModel::opus47);
    settle();
    EXPECT_EQ(textOf(&window, "activeModelBadge/badgeText"), "Claude Opus 4.7 · cloud");
    shoot("ai-cloud", {"activeModelBadge", "defaultTone", "addTone", "noTones", "cloudModel", "keyBlock"});
}

TEST_F(AIRefinementViewTest, AStoredOnDeviceChoiceKeepsItsBadgeAndHidesTheKeyBlock) {
    preferences.aiRefinementEnabled.set(true);
    preferences.cleanUpModel.set(CleanUpModel::appleIntelligence);
    make();
    EXPECT_EQ(textOf(&window, "activeModelBadge/badgeText"), "Apple Intelligence · on-device");
    // An on-device model keeps the advanced disclosure closed.
    EXPECT_FALSE(shown("advancedContent"));
    child<QToolButton>("advanced")->click();
    settle();
    EXPECT_TRUE(shown("advancedContent"));
    EXPECT_FALSE(shown("keyBlock"));
    // The stored model is not among the picker's cloud entries, so no entry is current.
    EXPECT_EQ(child<platform::ui::MenuPicker>("cloudModel")->currentEntry(), std::nullopt);
}

TEST_F(AIRefinementViewTest, ToneEditorAddsEditsAndCancelsThroughTheSheet) {
    preferences.aiRefinementEnabled.set(true);
    make();
    EXPECT_TRUE(shown("noTones"));
    EXPECT_EQ(pickerLabels("defaultTone").front(), "Built-in");
    // Seven labels: the Built-in header and its tones; a My tones group appears only once a custom
    // tone exists.
    EXPECT_EQ(pickerLabels("defaultTone").size(), 7u) << "no \"My tones\" group";

    child<QPushButton>("addTone")->click();
    auto* ed = editor();
    ASSERT_NE(ed, nullptr);
    // The sheet has a fixed width of 480 and a height of at least 360.
    EXPECT_EQ(ed->width(), 480);
    EXPECT_GE(ed->height(), 360);
    // Nothing overlaps: the tip starts below the prompt editor.
    EXPECT_GE(findNamed<QWidget>(ed, "tip")->geometry().top(), findNamed<QWidget>(ed, "prompt")->geometry().bottom());
    EXPECT_EQ(textOf(ed, "title"), "New custom tone");
    EXPECT_EQ(findNamed<QLineEdit>(ed, "symbol")->toolTip().toStdString(),
              "Any valid SF Symbol name. Defaults to 'tag'. Visit https://developer.apple.com/sf-symbols for the "
              "catalog.");
    auto* save = findNamed<QPushButton>(ed, "save");
    // Save stays disabled while the name and prompt are empty.
    EXPECT_FALSE(save->isEnabled());
    findNamed<QLineEdit>(ed, "name")->clear();
    findNamed<QLineEdit>(ed, "name")->insert("  Pirate ");
    findNamed<QPlainTextEdit>(ed, "prompt")->setPlainText("Talk like a pirate.\n");
    // A non-blank name and prompt enable Save; both are trimmed when saved, as the stored values
    // below show.
    EXPECT_TRUE(save->isEnabled());
    shoot("tone-editor", {"title", "name", "symbol", "prompt", "tip", "cancel", "save"}, ed);
    // Return presses Save.
    pressKey(findNamed<QLineEdit>(ed, "name"), Qt::Key_Return);
    settle();
    EXPECT_EQ(view->editor(), nullptr);
    ASSERT_EQ(preferences.customTones().size(), 1u);
    EXPECT_EQ(preferences.customTones()[0].displayName, "Pirate");
    EXPECT_EQ(preferences.customTones()[0].systemPrompt, "Talk like a pirate.");
    // The group header comes after the seven built-in labels, at index 7.
    EXPECT_EQ(pickerLabels("defaultTone")[7], "My tones");
    EXPECT_EQ(textOf(&window, "tone_0/name"), "Pirate");
    // The delete button's accessible name includes the tone's name.
    EXPECT_EQ(child("tone_0/delete")->accessibleName().toStdString(), "Delete custom tone Pirate");

    // Edit, then Escape: nothing changes.
    child<QPushButton>("tone_0/edit")->click();
    ed = editor();
    ASSERT_NE(ed, nullptr);
    EXPECT_EQ(textOf(ed, "title"), "Edit tone");
    findNamed<QLineEdit>(ed, "name")->insert("!");
    // Escape closes the sheet and discards the typed "!".
    pressKey(findNamed<QLineEdit>(ed, "name"), Qt::Key_Escape);
    settle();
    EXPECT_EQ(view->editor(), nullptr);
    EXPECT_EQ(preferences.customTones()[0].displayName, "Pirate");

    // Delete.
    child<QPushButton>("tone_0/delete")->click();
    settle();
    EXPECT_TRUE(preferences.customTones().empty());
    EXPECT_TRUE(shown("noTones"));
}

TEST(AIRefinementSymbols, TheTabsSymbolsResolveAndUnknownOnesAreTold) {
    using Source = platform::ui::IconRegistry::Source;
    // Each symbol the tab uses must come from the icon theme or a painter; an unknown name falls
    // back to a placeholder.
    for (const char* name : {"cpu", "lock.open.fill", "tag", "trash", "plus.circle.fill", "briefcase", "number",
                             "chevron.left.forwardslash.chevron.right", "envelope", "safari", "hand.raised",
                             "lock.shield.fill", "info.circle"}) {
        const auto source = platform::ui::IconRegistry::shared().sourceOf(name);
        EXPECT_TRUE(source == Source::theme || source == Source::painter) << name;
    }
    EXPECT_EQ(platform::ui::IconRegistry::shared().sourceOf("no.such.symbol"), Source::placeholder);
}

// ---- Privacy ----

class PrivacyViewTest : public TabViewTest {
protected:
    PrivacyTabView* view = nullptr;
    int stops = 0;

    // The recognizer defaults to an empty value; stopCrashReporter only counts its calls.
    void make(RecognizerInUse recognizer = {}) {
        view = new PrivacyTabView(std::make_unique<PrivacyTabModel>(PrivacyTabModel::Dependencies{
            .preferences = preferences, .keychain = keychain, .workspace = workspace, .main = main,
            .stopCrashReporter = [this] { ++stops; }, .recognizer = std::move(recognizer)}));
        // The view goes in a resizable scroll area, so it fills the width and scrolls when it is
        // taller than the window.
        auto* scroll = new QScrollArea;
        scroll->setWidgetResizable(true);
        scroll->setWidget(view);
        host(scroll, {700, 900});
    }
    // Reads the value label of the n-th stored-data row.
    std::string stored(int n) { return textOf(view, ("stored_" + std::to_string(n) + "/value").c_str()); }
};

TEST_F(PrivacyViewTest, ShowsWhatIsStoredAndTheSwitchesActOnChange) {
    ASSERT_TRUE(keychain.write(KeychainStore::Key::cartesia, "sk_car_x"));
    preferences.perAppRules.set({});
    preferences.dictationContextualPhrases.set({});
    preferences.learnFromDictation.set(false);
    preferences.sendCrashReports.set(true);
    make();
    // With no phrases, learning off and no rules, the rows show zero counts and Off, and the
    // stored-keys row names the provider whose key was written.
    EXPECT_EQ(stored(0), "0 phrases");
    EXPECT_EQ(stored(1), "Off");
    EXPECT_EQ(stored(4), "0 rules");
    EXPECT_EQ(stored(5), "Cartesia");
    EXPECT_FALSE(shown("cloudRows")) << "collapsed when shown";
    EXPECT_EQ(textOf(view, "crashRow/destination"), "Sent to Lookout (active)");

    // Live counts.
    preferences.dictationContextualPhrases.set({"Kubernetes"});
    settle();
    // Counts follow the preference live and use the singular for one.
    EXPECT_EQ(stored(0), "1 phrase");

    child<platform::ui::ToggleRow>("sendCrashReports")->toggle()->click();
    settle();
    // Switching crash reports off calls stopCrashReporter once and changes the destination text.
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(textOf(view, "crashRow/destination"), "Sent to Lookout (currently OFF)");

    child<QToolButton>("cloudDisclosure")->click();
    settle();
    EXPECT_TRUE(shown("cloudRows"));
    shoot("privacy-expanded", {"hero", "onDeviceSection", "cloudRows", "storedSection", "openKeychainAccess",
                               "crashRow", "rememberHistory", "sendCrashReports", "privacyPolicy"});

    child<QPushButton>("openKeychainAccess")->click();
    // Opens the platform's keychain URL through the workspace.
    EXPECT_EQ(workspace.openedURLs().back(), platform::kKeychainAccessURL);
}

// The on-device engines are named as this desktop has them: the recogniser
// dictation uses now and the system voice; nothing on the tab names another
// platform's engines, places or programs, whichever recogniser is in use.
TEST_F(PrivacyViewTest, NamesTheRecognizerInUseAndNothingOfAnotherPlatform) {
    make({.name = "Parakeet TDT 0.6B v2 (English, 8-bit)", .downloadedModel = true});
    child<QToolButton>("cloudDisclosure")->click();
    settle();
    std::vector<std::string> engines;
    for (auto* engine : child("onDeviceSection")->findChildren<QLabel*>("engine"))
        engines.push_back(engine->text().toStdString());
    ASSERT_FALSE(engines.empty());
    // The recognizer in use is listed first, and the system voice is among the engines.
    EXPECT_EQ(engines.front(), "Parakeet TDT 0.6B v2 (English, 8-bit)");
    EXPECT_NE(std::find(engines.begin(), engines.end(), "System voice (espeak-ng)"), engines.end());
    // Checks every text the view shows, not only the engine labels.
    EXPECT_TRUE(testsupport::namesNothingOfAnotherPlatform(testsupport::shownTexts(view)));
}

// ---- About ----

class AboutViewTest : public TabViewTest {
protected:
    platform::ui::FakeAlertPresenter alerts;
    AboutTabView* view = nullptr;
    int uninstalls = 0, quits = 0;

    // uninstall counts its calls and reports two removed items; terminate counts quits instead of
    // exiting.
    void make(InfoDictionary info) {
        view = new AboutTabView(std::make_unique<AboutTabModel>(AboutTabModel::Dependencies{
            .alerts = alerts, .workspace = workspace,
            .uninstall = [this] {
                ++uninstalls;
                return UninstallManager::Result{{"1 keyring entry", "All app preferences"}, {}};
            },
            .terminate = [this] { ++quits; }, .info = std::move(info), .installedProgram = "/opt/p/bin/Parlowen",
            .package = std::nullopt}));
        host(view, {640, 720});
    }
};

TEST_F(AboutViewTest, ShowsTheVersionAndUninstallsThroughTheTwoAlerts) {
    // The version text is built from the two info keys as the short version followed by the build.
    make({{"CFBundleShortVersionString", std::string("1.4.2")}, {"CFBundleVersion", std::string("57")}});
    EXPECT_EQ(textOf(view, "version"), "1.4.2 (build 57)");
    EXPECT_EQ(textOf(view, "name"), "Parlowen");
    shoot("about", {"portrait", "name", "tagline", "version", "website", "privacyPolicy", "getInTouch", "uninstall"});

    // Each answerNext queues the button index for the next alert.
    alerts.answerNext(0);  // Cancel
    child<QPushButton>("uninstall")->click();
    EXPECT_EQ(uninstalls, 0);
    alerts.answerNext(1);  // Uninstall
    // The report's first button selects the program file and then quits.
    alerts.answerNext(0);  // Show program folder + quit
    child<QPushButton>("uninstall")->click();
    EXPECT_EQ(uninstalls, 1);
    EXPECT_EQ(alerts.shown().back().informativeText,
              "Removed from this computer:\n\n• 1 keyring entry\n• All app preferences\n\n"
              "To finish, delete the Parlowen program from its folder.");
    // Exactly one file selection, the program's, and exactly one quit.
    EXPECT_EQ(workspace.fileSelections().size(), 1u);
    EXPECT_EQ(quits, 1);
}

// The tab, the confirmation and the report send the user only where this
// desktop has something: the program is deleted from its folder, the keys
// live in the keyring, and no other platform's place is named.
TEST_F(AboutViewTest, NoTextNamesAPlaceThisDesktopLacks) {
    make({});
    // Starts with the tab's own texts, then adds the message, detail and buttons of both alerts.
    std::vector<std::string> words = testsupport::shownTexts(view);
    alerts.answerNext(1);  // Uninstall
    alerts.answerNext(0);  // the report's button
    child<QPushButton>("uninstall")->click();
    ASSERT_EQ(alerts.shown().size(), 2u);
    for (const auto& alert : alerts.shown()) {
        words.push_back(alert.messageText);
        words.push_back(alert.informativeText);
        words.insert(words.end(), alert.buttons.begin(), alert.buttons.end());
    }
    EXPECT_NE(std::find(words.begin(), words.end(), "Talk to your computer. Let your computer talk back."), words.end());
    EXPECT_NE(alerts.shown()[0].informativeText.find("delete the Parlowen program from its folder"), std::string::npos);
    // The first alert lists nothing about permission grants.
    EXPECT_EQ(alerts.shown()[0].informativeText.find("Permission grants"), std::string::npos)
        << "this desktop keeps no grants to remove";
    EXPECT_TRUE(testsupport::namesNothingOfAnotherPlatform(words));
}

TEST_F(AboutViewTest, MissingVersionKeysShowQuestionMarks) {
    make({});
    // Each missing key becomes a question mark.
    EXPECT_EQ(textOf(view, "version"), "? (build ?)");
}

}  // namespace
}  // namespace parlowen
