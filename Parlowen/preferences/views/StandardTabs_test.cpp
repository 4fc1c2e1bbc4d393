/*
 * Tests the General, Tips, Dictation and Per-App tabs through a real Preferences window controller
 * over fakes for audio hardware, foreign preferences, login items, alerts, secrets, the
 * pasteboard, becoming active and the application picker. SetUp registers the standard tabs with
 * services copied from fixture fields, so subclasses must set onDeviceModel, recognizerInUse or
 * packageInstall before calling the base SetUp. open() builds the controller once, later only
 * switching tabs. A second fixture serves a published speech model from a loopback model hub,
 * gating the encoder's first download so that progress and cancelling can be observed.
 */
#include "Parlowen/preferences/views/StandardTabs.h"

#include <fstream>

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>

#include "Auralith/foundation/testing/FakeModelHub.h"
#include "Auralith/foundation/testing/PublishedModelGraphs.h"
#include "Parlowen/services/audio/AudioDeviceCatalog.h"
#include "Parlowen/dictation/OnDeviceSpeechModel.h"
#include "Parlowen/dictation/views/GestureRow.h"
#include "Parlowen/preferences/views/DictationSections.h"
#include "Parlowen/preferences/views/GeneralTab.h"
#include "Parlowen/preferences/views/testing/PreferencesFixture.h"
#include "Parlowen/preferences/views/PreferencesWindow.h"
#include "Parlowen/preferences/views/TabWidgets.h"
#include "Parlowen/services/KeychainStore.h"
#include "platform/audio/AudioHardware.h"
#include "platform/defaults/ForeignPreferences.h"
#include "platform/keychain/SecretStore.h"
#include "platform/loginitems/LoginItemService.h"
#include "platform/pasteboard/testing/FakePasteboard.h"
#include "platform/ui/Animations.h"
#include "platform/ui/BecameActive.h"
#include "platform/ui/Forms.h"
#include "platform/ui/MarkdownLabel.h"
#include "platform/ui/MenuPicker.h"
#include "platform/testsupport/OtherPlatformWords.h"
#include "platform/ui/testing/UnnamedControls.h"
#include "platform/testsupport/TempHome.h"
#include "platform/ui/testing/ShownTexts.h"
#include "Parlowen/preferences/TipsContent.h"
#include "platform/ui/PageHost.h"
#include "platform/ui/testing/FakeAlertPresenter.h"
#include "platform/ui/WindowHost.h"
#include "platform/workspace/ApplicationPicker.h"
#include "platform/audio/testing/FakeAudioHardware.h"
#include "platform/defaults/testing/FakeForeignPreferences.h"
#include "platform/loginitems/testing/FakeLoginItemService.h"
#include "platform/workspace/testing/FakeApplicationPicker.h"
#include "platform/keychain/testing/FakeSecretStore.h"
#include "platform/http/CurlHttpClient.h"
#include "platform/testsupport/LoopbackServer.h"

namespace parlowen {
namespace {

using namespace preferencestest;
using platform::ui::findNamed;
using Tab = PreferencesTab;

// Typed as the keyboard would: each character a key press with its text.
void typeText(QWidget* target, const std::string& text) {
    // Sends a press and a release per character. Space uses Key_Space; any other character uses
    // its upper-case code, so 'a' sends key 'A' carrying the text "a".
    for (QChar c : QString::fromStdString(text)) {
        const int key = c == ' ' ? int(Qt::Key_Space) : int(c.toUpper().unicode());
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, QString(c));
        QApplication::sendEvent(target, &press);
        QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, QString(c));
        QApplication::sendEvent(target, &release);
    }
}

class StandardTabsTest : public PreferencesViewTest {
protected:
    platform::ui::AnimationsOff noAnimations;
    platform::FakeAudioHardware hardware;
    std::unique_ptr<AudioDeviceCatalog> catalog;
    platform::FakeForeignPreferences foreign;
    platform::FakeLoginItemService loginItems;
    platform::ui::FakeAlertPresenter alerts;
    platform::FakeSecretStore secrets;
    KeychainStore keychain{secrets, main};
    platform::FakePasteboard pasteboard;
    platform::ui::ManualBecameActiveSource active;
    platform::FakeApplicationPicker picker;
    testsupport::TempDir dir;
    // Shared because the controller keeps the page table as well.
    std::shared_ptr<PreferencesPages> pages = std::make_shared<PreferencesPages>();
    std::unique_ptr<PreferencesWindowController> controller;
    int replays = 0;
    // Null in the base fixture, so the Dictation tab offers no on-device model row.
    OnDeviceSpeechModel* onDeviceModel = nullptr;
    std::function<RecognizerInUse()> recognizerInUse;
    bool packageInstall = false;

    void SetUp() override {
        // Three devices, with the USB microphone as the default input; the microphone and speaker
        // pickers are built from these.
        hardware.setDevices({{1, "alsa_card.usb-Desk", "Desk Mic", platform::AudioTransport::usb, 1, 0},
                             {2, "bluez_card.Pods", "Pods", platform::AudioTransport::bluetooth, 1, 2},
                             {3, "alsa_card.pci-Speakers", "Speakers", platform::AudioTransport::builtIn, 0, 2}});
        hardware.setDefault(platform::AudioScope::input, "alsa_card.usb-Desk");
        catalog = std::make_unique<AudioDeviceCatalog>(hardware, main);
        // The services struct copies these fields by value now, so later changes to packageInstall
        // or recognizerInUse never reach the tabs.
        registerStandardTabs(*pages, std::make_shared<StandardTabsServices>(StandardTabsServices{
                                         .hotkey = nullptr, .catalog = *catalog, .foreign = foreign,
                                         .loginItems = loginItems, .alerts = alerts, .keychain = keychain,
                                         .pasteboard = pasteboard, .becameActive = active,
                                         .applicationPicker = picker,
                                         .groqBaseURL = "https://api.groq.com",
                                         .onDeviceSpeechModel = onDeviceModel,
                                         .recognizerInUse = recognizerInUse,
                                         .updatesThroughPackageManager = packageInstall,
                                         .autostartFolder = (dir / "autostart").string()}));
        // Starts with no per-app rules and one contextual phrase; the hints test appends after
        // "Parlowen".
        preferences.perAppRules.set({});
        preferences.dictationContextualPhrases.set({"Parlowen"});
    }
    void open(Tab tab) {
        PreferencesContext context{.preferences = preferences, .permissions = permissions, .workspace = workspace,
                                   .main = main, .replayOnboarding = [this] { ++replays; }, .previewVoice = {}};
        // The first call builds the controller on the given tab; later calls only switch tabs in
        // the same window.
        if (!controller) controller = std::make_unique<PreferencesWindowController>(context, pages, tab);
        else controller->setTab(tab);
        controller->showAndActivate();
        settle();
    }
    QWidget* window() { return controller->window(); }
    template <class W = QWidget>
    W* find(std::string_view path) {
        // Adds a test failure naming the path when nothing is found, yet still returns null for
        // the caller to handle.
        auto* w = findNamed<W>(window(), path);
        EXPECT_NE(w, nullptr) << path;
        return w;
    }
    // Whether a section's footer reads `text`.
    bool footerReads(std::string_view section, const std::string& text) {
        // A substring match, so a check can pass on part of a longer footer.
        return find<platform::ui::Section>(section)->footerLabel()->text().toStdString().find(text) != std::string::npos;
    }
    void shoot(const std::string& name, const std::vector<std::string>& names, bool everyTheme = true) {
        for (auto theme : {Theme::hearth, Theme::summit, Theme::alpineDawn, Theme::dusk, Theme::chestnut}) {
            // With everyTheme false, only hearth and dusk are shot.
            if (!everyTheme && theme != Theme::hearth && theme != Theme::dusk) continue;
            preferences.selectedTheme.set(theme);
            settle();
            platform::ui::testing::expectScreenshot(window(), kShots / (name + "-" + std::string(rawValue(theme)) + ".png"),
                                                    names);
        }
        // Restores hearth so that checks after the screenshots see the starting theme.
        preferences.selectedTheme.set(Theme::hearth);
        settle();
    }
};

// Installed from the package, updates come only through the package
// manager: the General tab says so and offers no switch that would do
// nothing. Elsewhere the switch stays.
class PackageInstallTabsTest : public StandardTabsTest {
protected:
    void SetUp() override {
        // Set before the base SetUp, since that is where the services copy it.
        packageInstall = true;
        StandardTabsTest::SetUp();
    }
};

TEST_F(PackageInstallTabsTest, TheUpdatesSectionSaysThePackageManagerUpdatesAndHasNoSwitch) {
    open(Tab::general);
    EXPECT_EQ(findNamed<QWidget>(window(), "updates/autoUpdate"), nullptr);
    auto* text = find<QLabel>("updates/packageManagerUpdates");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text().toStdString(),
              "Parlowen is updated through your system's package manager. New versions arrive with your system's "
              "other updates.");
    // No text in the updates section may still promise installing on the next launch.
    for (const auto& text : testsupport::shownTexts(find("updates")))
        EXPECT_EQ(text.find("install the next time"), std::string::npos) << text;
}

TEST_F(StandardTabsTest, OutsideAPackageInstallTheUpdateSwitchStays) {
    open(Tab::general);
    EXPECT_NE(findNamed<QWidget>(window(), "updates/autoUpdate"), nullptr);
    EXPECT_EQ(findNamed<QWidget>(window(), "updates/packageManagerUpdates"), nullptr);
}

// What the General, Tips and Dictation tabs show names only what this
// desktop has: its programs, places and engines.
TEST_F(StandardTabsTest, NoTabNamesAnotherPlatformsAppsPlacesOrEngines) {
    // The default rules give the Per-App tab rows to check.
    preferences.perAppRules.set(PerAppRule::defaultRules());
    for (auto tab : {Tab::general, Tab::tips, Tab::dictation, Tab::perApp}) {
        open(tab);
        EXPECT_TRUE(testsupport::namesNothingOfAnotherPlatform(testsupport::shownTexts(window())))
            << "tab " << rawValue(tab);
    }
}

// Every control the window shows on these tabs carries its name for a
// screen reader: the sidebar, each tab's switches, pickers, fields and
// buttons, and a per-app rule's editors once expanded.
TEST_F(StandardTabsTest, EveryControlOnTheTabsCarriesItsName) {
    preferences.perAppRules.set(PerAppRule::defaultRules());
    for (auto tab : {Tab::general, Tab::tips, Tab::dictation, Tab::perApp}) {
        open(tab);
        EXPECT_TRUE(testsupport::everyControlIsNamed(window())) << "tab " << rawValue(tab);
    }
    auto* section = find<PerAppRulesSection>("perAppRules");
    // Expands the first rule, so that its editors exist and are checked as well.
    section->row(preferences.perAppRules.get().front().id)->setExpanded(true);
    settle();
    EXPECT_TRUE(testsupport::everyControlIsNamed(window())) << "an expanded per-app rule";
}

TEST_F(StandardTabsTest, GeneralFollowsTheStoreAndRefusesATakenGesture) {
    open(Tab::general);
    auto* picker = find<platform::ui::MenuPicker>("liveFeedbackPicker");
    // Index 1 is the HUD mode, and its footer replaces the "Cleanest." text.
    picker->choose(1);
    settle();
    EXPECT_EQ(preferences.liveDisplayMode.get(), LiveDisplayMode::hud);
    EXPECT_TRUE(footerReads("liveFeedback", "Live partial text in a floating window."));
    EXPECT_FALSE(footerReads("liveFeedback", "Cleanest."));
    picker->choose(0);
    EXPECT_TRUE(footerReads("liveFeedback", "Cleanest. No live feedback."));

    // A gesture changed in one row is taken for the others at once.
    auto* tab = find<GeneralTab>("generalTab");
    // Any gesture works here; what matters is that rows 1 to 3 each list it among the gestures
    // they must refuse.
    const Gesture taken = Gesture::combo(2, 0x100000 | 0x20000);
    preferences.dictationGesture.set(taken);
    for (std::size_t i = 1; i < 4; ++i) {
        const auto& others = tab->gestureRow(i)->field()->model().otherGestures;
        EXPECT_NE(std::find(others.begin(), others.end(), taken), others.end()) << i;
    }

    // Devices: the default with its name, the Bluetooth suffix on the microphone only.
    auto* mic = find<platform::ui::MenuPicker>("microphone");
    // Entry 0 names the current default device; the Bluetooth device carries the slower-startup
    // suffix in the microphone picker only.
    EXPECT_EQ(mic->itemText(0).toStdString(), "System default — Desk Mic");
    EXPECT_EQ(mic->itemText(2).toStdString(), "Pods — Bluetooth — slower startup");
    EXPECT_EQ(find<platform::ui::MenuPicker>("speakers")->itemText(1).toStdString(), "Pods");
    mic->choose(2);
    EXPECT_EQ(preferences.preferredInputDeviceUID.get(), "bluez_card.Pods");
    mic->choose(0);
    EXPECT_EQ(preferences.preferredInputDeviceUID.get(), std::nullopt);
    // Choosing the default removes the key from the defaults store instead of storing an empty
    // value.
    EXPECT_FALSE(defaults.object("preferredInputDeviceUID"));

    // Hygiene on Linux: nothing to read, so the shortcut reads as off.
    EXPECT_EQ(textOf(window(), "hygiene/status/title"), "System dictation shortcut is off");

    auto* hide = find<platform::ui::ToggleRow>("hideMenuBarIcon");
    hide->toggle()->click();
    settle();
    EXPECT_TRUE(preferences.hideMenuBarIcon.get());
    // Hiding the menu bar icon leaves the preferences window open.
    EXPECT_TRUE(window()->isVisible());

    shoot("general", {"generalTab/shortcuts", "liveFeedback", "audioDevices", "hygiene", "menuBar"});
}

TEST_F(StandardTabsTest, EngineCardsAskOnceAndTheGroqSectionTakesAPastedKey) {
    open(Tab::dictation);
    auto* groqCard = find<tabviews::SelectableCard>("dictationEngineMode/groqCard");
    groqCard->setFocus();
    // Answer 1 declines, so the engine stays on speed and no Groq section is built.
    alerts.answerNext(1);  // decline
    pressKey(groqCard, Qt::Key_Space);
    settle();
    EXPECT_EQ(alerts.shown().size(), 1u);
    EXPECT_EQ(preferences.dictationEngineMode.get(), DictationEngineMode::speed);
    EXPECT_EQ(findNamed<GroqSection>(window(), "groq"), nullptr);
    // The base fixture passes no on-device model, so the model row is left out.
    EXPECT_EQ(findNamed<QWidget>(window(), "dictationEngineMode/onDeviceModel"), nullptr)
        << "no model: nothing to offer";
    shoot("dictation-speed", {"dictationEngineMode", "recognitionHints", "voiceCommands"});

    alerts.answerNext(0);  // accept
    // Return on the focused card acts as a click; answer 0 accepts.
    pressKey(groqCard, Qt::Key_Return);
    settle();
    EXPECT_EQ(preferences.dictationEngineMode.get(), DictationEngineMode::groq);
    auto* groq = find<GroqSection>("groq");
    EXPECT_TRUE(footerReads("groqSection", "POSTs a small WAV to api.groq.com."));
    EXPECT_EQ(find<platform::ui::MenuPicker>("groqModel")->currentText().toStdString(),
              "Whisper Large v3 Turbo (recommended)");

    // Becoming active looks at the clipboard again.
    pasteboard.writeStringAsAnotherClient("gsk_0123456789abcdefghijklmnopqrstuvwxyz0123456789abcd");
    // Becoming active makes the key field read the clipboard again and take the key it finds.
    active.fire();
    settle();
    EXPECT_EQ(groq->keyField().keyEntry(), "gsk_0123456789abcdefghijklmnopqrstuvwxyz0123456789abcd");
    shoot("dictation-groq", {"dictationEngineMode", "groq"});

    // Back to Speed: no question, and the half-typed key is gone with the section.
    groq->keyField().setKeyEntry("gsk_half");
    pasteboard.writeStringAsAnotherClient("some other text");
    // The variable is reused for the Speed card; choosing Speed removes the Groq section together
    // with its field.
    groqCard = find<tabviews::SelectableCard>("dictationEngineMode/speedCard");
    groqCard->click();
    settle();
    EXPECT_EQ(findNamed<GroqSection>(window(), "groq"), nullptr);
    find<tabviews::SelectableCard>("dictationEngineMode/groqCard")->click();
    settle();
    // Still two alerts: after acceptance, re-choosing Groq asks nothing.
    EXPECT_EQ(alerts.shown().size(), 2u);
    // The rebuilt section starts empty, and the new clipboard text is not taken as a key.
    EXPECT_EQ(find<GroqSection>("groq")->keyField().keyEntry(), "");
}

// The on-device model offered under the engine cards, downloaded from a
// model hub on the loopback server; its encoder's first body is held back so
// that the download can be followed and cancelled.
class OnDeviceModelRowTest : public StandardTabsTest {
protected:
    void SetUp() override {
        const auto& row = *auralith::findPublishedModel("parakeet-tdt-0.6b-v2-int8");
        const auto contents = auralith::standin::files(row);
        hub = std::make_unique<auralith::testhub::FakeModelHub>(server, row.repository, row.revision);
        for (const auto& [path, content] : contents) hub->addLfsFile(path, content);
        // The encoder file gets a custom reply, so that its first request can be held.
        hub->setFileReply("encoder-model.int8.onnx", [this, e = contents.at("encoder-model.int8.onnx")](const auto&) {
            testsupport::LoopbackReply reply{200, {{"Content-Type", "application/octet-stream"}}, e};
            // Only the first encoder request is gated, so a download started again after a cancel
            // is not held.
            if ((*encoderCalls)++ == 0) reply.bodyGate = gate;
            return reply;
        });
        hub->publish();
        // Built before the base SetUp, so the services copy a non-null model pointer.
        model = std::make_unique<OnDeviceSpeechModel>(service, auralith::standin::withFiles(row, contents), main, main);
        onDeviceModel = model.get();
        // Names the model only once it is ready; otherwise it returns the empty value that stands
        // for the desktop's recogniser.
        recognizerInUse = [this] {
            return model->isReady() ? RecognizerInUse{.name = model->model().displayName, .downloadedModel = true}
                                    : RecognizerInUse{};
        };
        StandardTabsTest::SetUp();
    }
    bool visible(std::string_view name) {
        // Visibility relative to the window, so a hidden parent counts as hidden.
        return find(std::string("dictationEngineMode/onDeviceModel/") + std::string(name))->isVisibleTo(window());
    }
    std::string status() { return find<QLabel>("dictationEngineMode/onDeviceModel/statusText")->text().toStdString(); }
    bool waitFor(OnDeviceSpeechModel::Phase phase) {
        // Runs the main loop until the model reaches the phase or 30 seconds pass, then settles
        // the UI either way.
        const bool reached = main.runUntil([&] { return model->state().get().phase == phase; }, std::chrono::seconds(30));
        settle();
        return reached;
    }
    void click(std::string_view name) {
        find<QAbstractButton>(std::string("dictationEngineMode/onDeviceModel/") + std::string(name))->click();
        settle();
    }

    testsupport::LoopbackServer server;
    platform::CurlHttpClient http;
    // HOME, XDG_DATA_HOME and the registry point into the temp dir and the loopback server; dir is
    // a base member, so it exists by the time this is built.
    auralith::PublishedModelService service{http, main,
                                            platform::Environment({{"HOME", dir.path().string()},
                                                                   {"XDG_DATA_HOME", (dir / "data").string()},
                                                                   {"REGISTRY_URL", server.baseUrl()}})};
    std::unique_ptr<auralith::testhub::FakeModelHub> hub;
    std::shared_ptr<testsupport::LoopbackGate> gate = std::make_shared<testsupport::LoopbackGate>();
    // Shared with the reply lambda, which increments it once per encoder request.
    std::shared_ptr<std::atomic<int>> encoderCalls = std::make_shared<std::atomic<int>>(0);
    std::unique_ptr<OnDeviceSpeechModel> model;
};

TEST_F(OnDeviceModelRowTest, DownloadShowsProgressCancelStopsItAndRemoveTakesItAway) {
    using Phase = OnDeviceSpeechModel::Phase;
    open(Tab::dictation);
    EXPECT_EQ(find<QLabel>("dictationEngineMode/onDeviceModel/name")->text().toStdString(),
              "Parakeet TDT 0.6B v2 (English, 8-bit)");
    EXPECT_NE(find<QLabel>("dictationEngineMode/onDeviceModel/summary")->text().toStdString().find(model->sizeText()),
              std::string::npos);
    const std::string absent = model->statusText({});
    EXPECT_EQ(status(), absent);
    const auto buttons = [&] {
        return std::vector<bool>{visible("download"), visible("progress"), visible("cancelDownload"), visible("remove")};
    };
    // The flags are download, progress, cancel and remove: an absent model offers only Download.
    EXPECT_EQ(buttons(), (std::vector<bool>{true, false, false, false}));

    click("download");
    ASSERT_TRUE(waitFor(Phase::downloading));
    // Waits until the encoder request has arrived, so the download is held at the gate while the
    // buttons are checked.
    ASSERT_TRUE(main.runUntil([&] { return *encoderCalls > 0; }, std::chrono::seconds(30)));
    settle();
    EXPECT_EQ(buttons(), (std::vector<bool>{false, true, true, false}));
    EXPECT_EQ(status().rfind("Downloading: ", 0), 0u) << status();

    // Cancel first, then open the gate so that the held request can finish and the cancellation
    // settle.
    click("cancelDownload");
    gate->open();
    ASSERT_TRUE(waitFor(Phase::cancelled));
    EXPECT_EQ(buttons(), (std::vector<bool>{true, false, false, false}));
    EXPECT_EQ(status(), model->statusText({Phase::cancelled, 0, {}}));

    click("download");
    ASSERT_TRUE(waitFor(Phase::downloaded));
    // Once downloaded, only Remove is offered and the model reports ready.
    EXPECT_EQ(buttons(), (std::vector<bool>{false, false, false, true}));
    EXPECT_TRUE(model->isReady());

    // Removal is checked without waiting, so the row and the model update synchronously.
    click("remove");
    EXPECT_EQ(buttons(), (std::vector<bool>{true, false, false, false}));
    EXPECT_EQ(status(), absent);
    EXPECT_FALSE(model->isReady());
}

// Files that are there but do not load: the row says so instead of "in use",
// offers Download Again and Remove, and Download Again fetches them anew.
TEST_F(OnDeviceModelRowTest, FilesThatDoNotLoadAreToldWithDownloadAgainAndRemove) {
    using Phase = OnDeviceSpeechModel::Phase;
    // Opened up front, so the download completes without being held.
    gate->open();
    open(Tab::dictation);
    click("download");
    ASSERT_TRUE(waitFor(Phase::downloaded));
    const auto vocabulary = dir / "data/Auralith/Models" / model->model().id / "vocab.txt";
    const auto size = std::filesystem::file_size(vocabulary);
    // Overwrites the vocabulary with the same number of 'x' bytes, so the files are all there but
    // cannot be read.
    std::ofstream(vocabulary, std::ios::binary | std::ios::trunc) << std::string(size, 'x');
    // A load is needed to find the fault; it fails and moves the model to cannotLoad.
    ASSERT_FALSE(model->load());  // the recogniser's next load
    ASSERT_TRUE(waitFor(Phase::cannotLoad));
    EXPECT_EQ(status(), "Downloaded, but it can't be loaded: the downloaded vocabulary can't be read. Dictation and "
                        "the Notepad use the desktop's recogniser.");
    const auto buttons = [&] {
        return std::vector<bool>{visible("download"), visible("cancelDownload"), visible("downloadAgain"),
                                 visible("remove")};
    };
    // The flags are download, cancel, download again and remove: a model that cannot load offers
    // only the last two.
    EXPECT_EQ(buttons(), (std::vector<bool>{false, false, true, true}));

    // Download Again fetches the files anew, after which the model loads.
    click("downloadAgain");
    ASSERT_TRUE(waitFor(Phase::downloaded));
    EXPECT_EQ(buttons(), (std::vector<bool>{false, false, false, true}));
    EXPECT_EQ(status(), "Downloaded: dictation and the Notepad recognise speech with it.");
    EXPECT_TRUE(model->load());
}

// The Notepad's recogniser follows the model, not the engine choice: the
// footer says what happens.
TEST_F(StandardTabsTest, TheEngineFooterSaysWhatTheNotepadRecognisesWith) {
    open(Tab::dictation);
    EXPECT_TRUE(footerReads("engineSection",
                            "The Notepad always recognises speech on this computer, whatever you pick here, because it "
                            "shows your words as you speak: with the on-device model once it is downloaded, otherwise "
                            "with the desktop's recogniser."));
    // Rules out the text that named another platform's recogniser.
    EXPECT_FALSE(footerReads("engineSection", "always uses Apple Speech"));
}

// The Speed card says which recogniser dictation uses: the desktop's until
// the model is downloaded, the model then, and the desktop's again once it
// is removed; it never promises that nothing is to download.
TEST_F(OnDeviceModelRowTest, TheSpeedCardNamesTheRecognizerInUse) {
    open(Tab::dictation);
    auto description = [&] {
        auto* card = find<tabviews::SelectableCard>("dictationEngineMode/speedCard");
        const auto shown = find<QLabel>("dictationEngineMode/speedCard/description")->text().toStdString();
        // The card's accessible description must match its shown description, whichever recogniser
        // is named.
        EXPECT_EQ(card->accessibleDescription().toStdString(), shown);
        return shown;
    };
    const std::string desktop =
        "PocketSphinx, on-device. Streams as you talk. Less accurate on proper nouns and jargon.";
    EXPECT_EQ(description(), desktop);
    gate->open();
    click("download");
    ASSERT_TRUE(waitFor(OnDeviceSpeechModel::Phase::downloaded));
    EXPECT_EQ(description(), "Parakeet TDT 0.6B v2 (English, 8-bit), on-device, downloaded. Streams as you talk.");
    click("remove");
    settle();
    EXPECT_EQ(description(), desktop);
}

TEST_F(StandardTabsTest, HintsChipsAndVoiceCommands) {
    preferences.learnedVocabulary.set({{"kubectl", 5}, {"grafana", 3}});
    open(Tab::dictation);
    auto* entry = find<QLineEdit>("recognitionHints/newPhrase");
    auto* add = find<QAbstractButton>("recognitionHints/add");
    entry->setFocus();
    // Spaces only: Add stays disabled and Return keeps the text in the field.
    typeText(entry, "   ");
    EXPECT_FALSE(add->isEnabled());
    pressKey(entry, Qt::Key_Return);
    EXPECT_EQ(entry->text(), "   ");
    // The surrounding spaces are trimmed, and the phrase is appended after "Parlowen".
    entry->setText(" Kubernetes ");
    pressKey(entry, Qt::Key_Return);
    settle();
    EXPECT_EQ(preferences.dictationContextualPhrases.get(), (std::vector<std::string>{"Parlowen", "Kubernetes"}));
    EXPECT_EQ(entry->text(), "");
    // The remove button sits at index 1, since "Parlowen" holds index 0.
    EXPECT_EQ(find<QAbstractButton>("phrase1/remove")->accessibleName().toStdString(),
              "Remove phrase Kubernetes from recognition hints");

    // Promoting a suggestion appends it to the phrases and removes its chip.
    find<QAbstractButton>("chip.kubectl/promote")->click();
    settle();
    EXPECT_EQ(preferences.dictationContextualPhrases.get().back(), "kubectl");
    EXPECT_EQ(findNamed<QWidget>(window(), "chip.kubectl"), nullptr);
    // Turning learning off removes the remaining chip.
    find<platform::ui::ToggleRow>("learn")->toggle()->click();
    settle();
    EXPECT_EQ(findNamed<QWidget>(window(), "chip.grafana"), nullptr);
    EXPECT_EQ(preferences.learnedVocabulary.get().size(), 1u);

    // Nothing is stored until a switch is changed.
    EXPECT_FALSE(defaults.object("enabledVoiceCommands"));
    find<platform::ui::ToggleRow>("voiceCommands/scratchThat")->toggle()->click();
    EXPECT_EQ(preferences.enabledVoiceCommands.get(), std::set{VoiceCommand::scratchThat});
}

TEST_F(StandardTabsTest, PerAppRowsAreEditedInPlace) {
    // Answers are used in order, one per Add click: Editor first, then Mail.
    picker.answers.push_back(platform::MenuApplication{"org.example.Editor", "Editor", ""});
    picker.answers.push_back(platform::MenuApplication{"org.example.Mail", "Mail", ""});
    open(Tab::perApp);
    EXPECT_TRUE(find<QWidget>("noRules")->isVisible());
    find<QAbstractButton>("addApp")->click();
    find<QAbstractButton>("addApp")->click();
    settle();
    ASSERT_EQ(picker.requests.size(), 2u);
    auto* section = find<PerAppRulesSection>("perAppRules");
    const auto rules = preferences.perAppRules.get();
    ASSERT_EQ(rules.size(), 2u);
    auto* editor = section->row(rules[0].id);
    auto* mail = section->row(rules[1].id);
    EXPECT_EQ(textOf(editor, "summary"), "No overrides yet — expand to configure");

    editor->setExpanded(true);
    mail->setExpanded(true);
    settle();
    auto* hints = editor->hintsEditor();
    hints->setFocus();
    // Each line becomes a hint; the stored list drops the trailing space of "beta ".
    typeText(hints, "alpha");
    pressKey(hints, Qt::Key_Return);
    typeText(hints, "beta ");
    settle();
    EXPECT_EQ(preferences.perAppRules.get()[0].extraContextualPhrases, (std::vector<std::string>{"alpha", "beta"}));
    // The editor keeps the text exactly as typed while it has the focus.
    EXPECT_EQ(hints->toPlainText(), "alpha\nbeta ");  // what was typed stays while typing
    EXPECT_TRUE(hints->hasFocus());
    // Editing changes the stored rule without rebuilding either row.
    EXPECT_EQ(section->rowsBuilt(), 2);  // no row rebuilt
    EXPECT_EQ(textOf(editor, "summary"), "2 extra hints");

    auto* voice = editor->voiceField();
    voice->setFocus();
    // A voice field holding only spaces stores no identifier.
    typeText(voice, "  ");
    EXPECT_EQ(preferences.perAppRules.get()[0].readAloudVoiceIdentifier, std::nullopt);
    // Once the hints editor has lost the focus, the next change shows what is stored.
    mail->voiceField()->setFocus();
    typeText(mail->voiceField(), "af_heart");
    settle();
    EXPECT_EQ(hints->toPlainText(), "alpha\nbeta");
    EXPECT_EQ(section->rowsBuilt(), 2);
    shoot("perapp", {"perAppRules", "addApp"});

    // Deleting keeps the other row, still expanded.
    find<QAbstractButton>("rule.org.example.Editor/deleteRule")->click();
    settle();
    ASSERT_EQ(preferences.perAppRules.get().size(), 1u);
    EXPECT_EQ(section->row(rules[1].id), mail);
    EXPECT_TRUE(mail->isExpanded());
}

TEST_F(StandardTabsTest, TipsShowTheUsersOwnShortcuts) {
    preferences.dictationGesture.set(Gesture::hold(Hotkey::rightOption));
    open(Tab::tips);
    int cards = 0, badges = 0;
    for (const auto& tip : tips()) {
        auto* card = find<QWidget>("tip." + tip.id);
        ++cards;
        if (findNamed<QWidget>(card, "badge")) ++badges;
    }
    // Five tip cards, three of which show a badge for the user's own shortcut.
    EXPECT_EQ(cards, 5);
    EXPECT_EQ(badges, 3);
    EXPECT_EQ(tips()[0].body, "Use the dictation shortcut anywhere — email, Slack, a text editor, your terminal. Quon "
                              "listens, transcribes, and pastes at your cursor.");
    EXPECT_TRUE(find<QWidget>("tip.dictate-anywhere/badge")->accessibleName().startsWith("Hold"));
    // A combo gesture changes the badge's accessible name from "Hold" to "Tap".
    preferences.dictationGesture.set(Gesture::combo(2, 0x100000));
    settle();
    EXPECT_TRUE(find<QWidget>("tip.dictate-anywhere/badge")->accessibleName().startsWith("Tap"));
    find<QAbstractButton>("replayOnboarding")->click();
    // The replay button calls the context's replayOnboarding callback once.
    EXPECT_EQ(replays, 1);
    shoot("tips", {"tipsTab/title", "replayOnboarding", "note"});
}

}  // namespace
}  // namespace parlowen
