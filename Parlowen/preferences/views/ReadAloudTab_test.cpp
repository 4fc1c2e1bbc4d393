/*
 * Tests the Read Aloud section and the pronunciations list. Both are built into one themed window
 * over fakes for secrets, the pasteboard, alerts, becoming active and the on-device voice. The
 * tests drive the widgets by object name, then check what the preferences store holds and what the
 * widgets show. The model's callbacks read the fixture's fields each time they are called, so a
 * test can change onDeviceStatus, modelMissing, actionFailure or systemVoices and see the effect
 * on the next rebuild or click. Each change is followed by settle() so that queued updates land
 * before anything is checked.
 */
#include "Parlowen/preferences/views/ReadAloudTab.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "Parlowen/brand/EngineCard.h"
#include "Parlowen/preferences/views/testing/PreferencesFixture.h"
#include "Parlowen/services/look/ThemePalette.h"
#include "platform/keychain/SecretStore.h"
#include "platform/pasteboard/testing/FakePasteboard.h"
#include "platform/ui/BecameActive.h"
#include "platform/ui/Buttons.h"
#include "platform/ui/FloatSlider.h"
#include "platform/ui/Forms.h"
#include "platform/ui/IconRegistry.h"
#include "platform/ui/MarkdownLabel.h"
#include "platform/ui/MenuPicker.h"
#include "platform/ui/testing/FakeAlertPresenter.h"
#include "platform/ui/testing/ShownTexts.h"
#include "platform/testsupport/OtherPlatformWords.h"
#include "platform/ui/ShrinkingLabel.h"
#include "platform/ui/Surfaces.h"
#include "platform/ui/ThemeScope.h"
#include "platform/keychain/testing/FakeSecretStore.h"

namespace parlowen {
namespace {

using namespace preferencestest;
using platform::ui::findNamed;
using Kind = ReadAloudEngineKind;

class ReadAloudTabTest : public PreferencesViewTest {
protected:
    platform::FakeSecretStore secrets;
    // The keychain sits over the fake secret store; secrets.itemCount() later shows whether
    // anything was written through it.
    KeychainStore keychain{secrets, main};
    platform::FakePasteboard pasteboard;
    platform::ui::FakeAlertPresenter alerts;
    // Fires only when a test calls it; the section never sees the app become active on its own.
    platform::ui::ManualBecameActiveSource becameActive;
    platform::FakeUserDefaults pronunciationDefaults;
    // The pronunciations store has its own fake defaults, apart from the shared preferences, and
    // the list view reads and writes only this store.
    PronunciationOverrideStore pronunciations{pronunciationDefaults, {}};
    platform::ui::ThemedBackground window;
    // Both view pointers are null until make() runs; after that the window's layout owns the
    // widgets.
    ReadAloudSectionView* view = nullptr;
    PronunciationsSectionView* list = nullptr;
    // Counts calls to the preview callback passed to the section view.
    int previews = 0;
    // Empty means the on-device voice has nothing to tell, so no status block is built; a
    // successful action empties it.
    std::optional<KokoroVoiceStatus> onDeviceStatus;
    std::vector<KokoroVoiceAction> actions;
    // When set, every on-device action returns this error, and the status stays as it was.
    std::optional<platform::Error> actionFailure;
    bool modelMissing = false;  // a start of the on-device voice would fetch its model
    // Four installed voices. The Apple voice picker lists only Zoe and Fred after "System
    // default"; Anna and Albert stay installed but unlisted, which the unlisted-voice test relies
    // on.
    std::vector<platform::SpeechVoice> systemVoices{{"v.fred", "Fred", "en-US", "default"},
                                                    {"v.zoe", "Zoe", "en-US", "premium"},
                                                    {"v.anna", "Anna", "de-DE", "premium"},
                                                    {"v.albert", "Albert", "en-US", "default"}};

    // New users start on the on-device neural voice; these tests start on the system voice.
    void SetUp() override { preferences.readAloudEngine.set(Kind::appleSpeech); }

    // Builds the section model over the fakes and puts the section and the pronunciations list
    // into the window; call it only after the test has set its starting preferences.
    void make() {
        auto model = std::make_unique<ReadAloudSectionModel>(ReadAloudSectionModel::Dependencies{
            .preferences = preferences, .alerts = alerts, .keychain = keychain, .pasteboard = pasteboard,
            .workspace = workspace, .main = main,
            .systemVoices = [this] { return systemVoices; },
            .becameActive = &becameActive,
            .onDeviceVoiceStatus = [this] { return onDeviceStatus; },
            .onDeviceVoiceAction = [this](KokoroVoiceAction action) -> platform::Status {
                // Records every action so a test can compare the exact sequence, or an empty one
                // when nothing was asked.
                actions.push_back(action);
                // A failing action returns before the status is reset, so the status block and its
                // buttons survive and the error text is added beside them.
                if (actionFailure) return platform::fail(*actionFailure);
                // Success clears the status, so the next rebuild of the controls has no status
                // block; the first test checks this after each button.
                onDeviceStatus.reset();
                return platform::ok();
            },
            .onDeviceVoiceNeedsDownload = [this] { return modelMissing; },
            .onDeviceVoiceSize = [] { return std::optional<std::string>("92 MB"); }});
        window.resize(640, 1100);
        auto* box = new QVBoxLayout(&window);
        box->setContentsMargins(20, 20, 20, 20);
        // The preview callback only counts, so tests can tell that a preview ran without any
        // audio.
        view = new ReadAloudSectionView(std::move(model), [this] { ++previews; });
        box->addWidget(view);
        list = new PronunciationsSectionView(pronunciations);
        box->addWidget(list);
        box->addStretch(1);
        window.show();
        // Lets the main loop run queued layout and model updates before the first lookup.
        settle();
    }
    template <class T = QWidget>
    T* child(const char* name) { return findNamed<T>(&window, name); }
    // Card object names are "card_" plus the engine's raw value; Kind::kokoro gives "card_kokoro",
    // the same name the screenshot list uses.
    EngineCard* card(Kind kind) { return child<EngineCard>(("card_" + std::string(rawValue(kind))).c_str()); }
    // Collects the picker's item texts in menu order, including the leading "System default"
    // entry.
    std::vector<std::string> pickerLabels(const char* name) {
        std::vector<std::string> out;
        auto* p = child<platform::ui::MenuPicker>(name);
        for (int i = 0; i < p->count(); ++i) out.push_back(p->itemText(i).toStdString());
        return out;
    }
    // Returns the section footer's markdown source, not its rendered text, so phrases are matched
    // as written.
    std::string footer() { return view->findChild<platform::ui::Section*>("readAloudSection")->footerLabel()->markdown(); }
};

// While the on-device voice has something to tell, its controls say it with
// the buttons its state offers, and each button does its action; the other
// engines' controls never show it.
TEST_F(ReadAloudTabTest, TheOnDeviceVoiceTellsItsStateWithTheButtonsItOffers) {
    using A = KokoroVoiceAction;
    // Each case pairs the offered actions with the buttons expected to appear. The first offered
    // action is the one the first button must trigger.
    const struct {
        std::vector<A> offered;
        // Alternates object name and label, so the list is twice as long as the button count; the
        // last case holds four strings for two buttons.
        std::vector<std::string> buttons;  // object name, label
    } cases[] = {
        {{A::download}, {"download", "Download"}},
        {{A::tryAgain}, {"tryAgain", "Try Again"}},
        {{A::cancel}, {"cancelDownload", "Cancel"}},
        {{A::downloadAgain, A::remove}, {"downloadAgain", "Download Again", "remove", "Remove"}},
    };
    // With the system voice chosen, this status must not appear anywhere, even though the callback
    // would report it.
    onDeviceStatus = KokoroVoiceStatus{"Quon voices can't run on this computer.", {A::tryAgain}};
    make();
    EXPECT_EQ(child("onDeviceVoiceStatus"), nullptr);
    // Choosing an on-device engine asks no consent question, so the click selects it straight
    // away.
    card(Kind::kokoro)->click();
    settle();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.buttons.front());
        onDeviceStatus = KokoroVoiceStatus{"What the voice has come to.", c.offered};
        // A change of the other engine and back builds the controls afresh.
        preferences.readAloudEngine.set(Kind::appleSpeech);
        preferences.readAloudEngine.set(Kind::kokoro);
        settle();
        ASSERT_NE(child("onDeviceVoiceStatus"), nullptr);
        EXPECT_TRUE(child("onDeviceVoiceStatus")->isVisible());
        EXPECT_EQ(child<QLabel>("statusText")->text().toStdString(), "What the voice has come to.");
        const auto shown = child("onDeviceVoiceStatus")->findChildren<QPushButton*>();
        // Checks the count first, so a stray extra button fails here rather than being missed by
        // the name lookups below.
        ASSERT_EQ(static_cast<std::size_t>(shown.size()) * 2, c.buttons.size());
        for (std::size_t i = 0; i < c.buttons.size(); i += 2) {
            auto* button = child<QPushButton>(c.buttons[i].c_str());
            ASSERT_NE(button, nullptr);
            EXPECT_EQ(button->text().toStdString(), c.buttons[i + 1]);
        }
        actions.clear();
        // Clicks only the first button; for the download-again case, Remove is checked for
        // presence but not pressed.
        child<QPushButton>(c.buttons.front().c_str())->click();
        settle();
        EXPECT_EQ(actions, std::vector<A>{c.offered.front()});
        // The action callback cleared the status, so a rebuild leaves no status block; the voice
        // picker must still be there.
        EXPECT_EQ(child("onDeviceVoiceStatus"), nullptr) << "the status goes with what the action changed";
        EXPECT_NE(child("kokoroVoicePicker"), nullptr);
    }

    // An action that fails says why beside the status, which stays.
    onDeviceStatus = KokoroVoiceStatus{"Quon voices couldn't be loaded.", {A::downloadAgain, A::remove}};
    // From here every action fails; the error's last text is what the status label adds.
    actionFailure = platform::Error::make("test", 1, "busy", "They are being downloaded.");
    preferences.readAloudEngine.set(Kind::appleSpeech);
    preferences.readAloudEngine.set(Kind::kokoro);
    settle();
    child<QPushButton>("remove")->click();
    settle();
    // The failure reason is appended after the unchanged status text, separated by a space.
    EXPECT_EQ(child<QLabel>("statusText")->text().toStdString(),
              "Quon voices couldn't be loaded. They are being downloaded.");
}

// Choosing the on-device voice again while it is chosen tries it again
// when it did not start from files that are here; it never fetches its
// model (only Download or a first reading do), and leaves alone a download
// under way or a voice with nothing to tell.
TEST_F(ReadAloudTabTest, ChoosingTheChosenOnDeviceVoiceTriesItAgainButNeverFetchesItsModel) {
    using A = KokoroVoiceAction;
    // The engine is already on-device before make(), so every card click below re-chooses the
    // chosen card.
    preferences.readAloudEngine.set(Kind::kokoro);
    const struct {
        std::optional<KokoroVoiceStatus> status;
        bool missing;
        std::vector<A> asked;
    } cases[] = {
        {KokoroVoiceStatus{"Not downloaded yet.", {A::download}}, true, {}},
        {KokoroVoiceStatus{"The download failed.", {A::tryAgain}}, true, {}},
        {KokoroVoiceStatus{"The download was cancelled.", {A::tryAgain}}, true, {}},
        {KokoroVoiceStatus{"Downloading.", {A::cancel}}, true, {}},
        {KokoroVoiceStatus{"Couldn't be loaded.", {A::downloadAgain, A::remove}}, false, {A::tryAgain}},
        {KokoroVoiceStatus{"Can't run on this computer.", {A::tryAgain}}, false, {A::tryAgain}},
        {std::nullopt, false, {}},
    };
    // Each case models one status: a missing model expects no action, and files that are present
    // but failed to load expect tryAgain.
    make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status ? c.status->text : "(nothing to tell)");
        // Set after make(); the section reads them through the callbacks at click time.
        onDeviceStatus = c.status;
        modelMissing = c.missing;
        actions.clear();
        card(Kind::kokoro)->click();
        settle();
        EXPECT_EQ(actions, c.asked);
        // Re-choosing never changes the engine, whether or not an action was asked.
        EXPECT_EQ(preferences.readAloudEngine(), Kind::kokoro);
    }
}

// The on-device voice's card gives the size of its download, the figure the
// program takes from the model it would fetch; its rate reads as the
// multiple of normal speed the voice speaks at.
TEST_F(ReadAloudTabTest, TheOnDeviceVoicesCardAndRateTellWhatItDownloadsAndHowFastItSpeaks) {
    make();
    // The accessible name joins the engine name with its traits; only the on-device card adds the
    // download size from onDeviceVoiceSize.
    EXPECT_EQ(card(Kind::kokoro)->accessibleName().toStdString(), "Quon voices, Free \u00b7 On-device \u00b7 92 MB");
    EXPECT_EQ(card(Kind::appleSpeech)->accessibleName().toStdString(), "System voice, Free \u00b7 On-device");
    // The same stored rate reads differently per engine: 0.6 shows 1.20x under kokoro but 1.31x
    // under the system voice.
    const struct {
        Kind engine;
        float rate;
        const char* label;
    } cases[] = {
        {Kind::appleSpeech, 0.5f, "1.00x"}, {Kind::kokoro, 0.5f, "1.00x"}, {Kind::kokoro, 0.6f, "1.20x"},
        {Kind::kokoro, 0.1f, "0.50x"},      {Kind::kokoro, 1.0f, "2.00x"}, {Kind::appleSpeech, 0.6f, "1.31x"},
    };
    for (const auto& c : cases) {
        // The rate is set after the engine, so both orders of change are covered across the loop.
        preferences.readAloudEngine.set(c.engine);
        preferences.readAloudRate.set(c.rate);
        settle();
        EXPECT_EQ(textOf(view, "rateLabel"), c.label) << rawValue(c.engine) << " at " << c.rate;
    }
    // The engine changes under a rate that stays.
    preferences.readAloudEngine.set(Kind::appleSpeech);
    settle();
    EXPECT_EQ(textOf(view, "rateLabel"), "1.31x");
}

// The settings' default voice is none of this system's: the drop-down shows
// "System default" (what speaks) rather than nothing; a pick is stored.
// The system voice is named as this desktop has it, on its card and in the
// cost guard that moves large reads to it; nothing on the tab names another
// platform's engine, voice or place.
TEST_F(ReadAloudTabTest, TheSystemVoiceIsNamedForThisDesktopAndNothingNamesAnotherPlatform) {
    // Replaces the fixture's voices before make(), so the picker and card are built from these
    // two.
    systemVoices = {{"gmw/en-US", "English (America)", "en-US"}, {"gmw/en", "English (Great Britain)", "en-GB"}};
    make();
    EXPECT_EQ(card(Kind::appleSpeech)->nameLabel()->fullText(), "System voice");
    auto* downgrade = child<platform::ui::ToggleRow>("autoDowngrade");
    EXPECT_EQ(downgrade->titleLabel()->text(), "Use the system voice for very large reads");
    // indexOf returns -1 when the phrase is absent, so this asserts that the subtitle names the
    // system voice's engine.
    EXPECT_NE(downgrade->subtitleLabel()->text().indexOf("silently route through the system voice (espeak-ng) instead"),
              -1);
    std::vector<std::string> texts = testsupport::shownTexts(&window);
    // The footer's markdown is checked along with every shown text, so the footer too must name
    // nothing of another platform.
    texts.push_back(footer());
    EXPECT_TRUE(testsupport::namesNothingOfAnotherPlatform(texts));
}

// The footer under the on-device voice tells when its model downloads as
// the card's status beside it does: on Download, or on the first reading.
TEST_F(ReadAloudTabTest, TheOnDeviceVoicesFooterAgreesWithItsCardOnWhenTheModelDownloads) {
    // The phrase both the card status and the footer must share.
    const std::string when = "when you press Download or first read aloud with";
    onDeviceStatus = KokoroVoiceStatus{"Quon voices aren't downloaded yet (92 MB). They download " + when +
                                           " them; until then the system voice reads aloud.",
                                       {KokoroVoiceAction::download}};
    preferences.readAloudEngine.set(Kind::kokoro);
    make();
    ASSERT_NE(child("onDeviceVoiceStatus"), nullptr);
    EXPECT_NE(child<QLabel>("statusText")->text().toStdString().find(when), std::string::npos);
    const std::string text = footer();
    EXPECT_NE(text.find(when), std::string::npos) << text;
    // Guards against wording that tells the user to press first without mentioning the
    // first-reading case.
    EXPECT_EQ(text.find("First press"), std::string::npos) << text;
}

// The stored voice identifier at this point is none of the four installed voices, so the picker
// falls back to entry 0.
TEST_F(ReadAloudTabTest, TheVoiceDropDownShowsTheSystemDefaultForAVoiceThatIsNotInstalledAndStoresAPick) {
    make();
    auto* picker = child<platform::ui::MenuPicker>("appleVoice");
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->currentEntry(), 0);
    EXPECT_EQ(picker->currentText().toStdString(), "System default");
    // Entries run "System default", Zoe, Fred, so index 2 stores "v.fred".
    picker->choose(2);
    settle();
    EXPECT_EQ(preferences.readAloudVoiceIdentifier(), "v.fred");
    EXPECT_EQ(picker->currentText().toStdString(), "Fred (en-US, Default)");
}

TEST_F(ReadAloudTabTest, CardsAskForCloudConsentOnceAndShowTheEnginesControls) {
    // Clearing the stored voice makes the picker start at entry 0.
    preferences.readAloudVoiceIdentifier.set(std::nullopt);
    make();
    EXPECT_TRUE(card(Kind::appleSpeech)->isSelected());
    // With the system voice chosen, the advanced part starts collapsed; a cloud engine chosen at
    // startup opens it instead.
    EXPECT_FALSE(child("advancedContent")->isVisible());
    EXPECT_EQ(pickerLabels("appleVoice"),
              (std::vector<std::string>{"System default", "Zoe (en-US, Premium)", "Fred (en-US, Default)"}));
    EXPECT_EQ(child<platform::ui::MenuPicker>("appleVoice")->currentEntry(), 0);
    EXPECT_EQ(footer(), engineDescription(Kind::appleSpeech));

    child<QToolButton>("advanced")->click();
    settle();
    ASSERT_TRUE(child("advancedContent")->isVisible());

    // Answer 1 declines consent, so the click leaves the selection on the system voice.
    alerts.answerNext(1);  // "Stay on-device"
    card(Kind::cartesia)->click();
    settle();
    EXPECT_EQ(alerts.shown().size(), 1u);
    EXPECT_TRUE(card(Kind::appleSpeech)->isSelected());
    EXPECT_FALSE(card(Kind::cartesia)->isSelected());

    alerts.answerNext(0);
    // The Space key on a focused card acts as a click; answer 0 accepts, and the engine switches.
    pressKey(card(Kind::cartesia), Qt::Key_Space);
    settle();
    EXPECT_EQ(preferences.readAloudEngine(), Kind::cartesia);
    EXPECT_TRUE(card(Kind::cartesia)->isSelected());
    EXPECT_NE(child("cartesiaVoiceId"), nullptr);
    EXPECT_TRUE(child("cartesiaKeyField")->isVisible());
    // The system voice picker is removed once another engine is chosen, not merely hidden.
    EXPECT_EQ(child("appleVoice"), nullptr);
    EXPECT_EQ(footer(), engineDescription(Kind::cartesia));

    card(Kind::appleSpeech)->click();
    card(Kind::cartesia)->click();
    settle();
    // The count stays at 2 (one decline, one acceptance): once consent has been given, re-choosing
    // the cloud engine asks nothing.
    EXPECT_EQ(alerts.shown().size(), 2u);  // no alert after the acceptance
    EXPECT_TRUE(child("advancedContent")->isVisible());

    card(Kind::openai)->click();
    settle();
    const auto openAI = pickerLabels("openAIVoice");
    // Eleven OpenAI voices in enum order, alloy first and verse last.
    ASSERT_EQ(openAI.size(), 11u);
    EXPECT_EQ(openAI.front(), displayLabel(OpenAITTSVoice::alloy));
    EXPECT_EQ(openAI.back(), displayLabel(OpenAITTSVoice::verse));
    // Index 8 is coral; the store is written without settle(), so the pick is applied
    // synchronously.
    child<platform::ui::MenuPicker>("openAIVoice")->choose(8);
    EXPECT_EQ(preferences.openAIVoice(), OpenAITTSVoice::coral);
}

TEST_F(ReadAloudTabTest, TheOnDeviceVoiceShowsItsPickerBoundToItsSetting) {
    make();
    // The on-device voice picker exists only while that engine is chosen.
    EXPECT_EQ(child("kokoroVoicePicker"), nullptr);
    card(Kind::kokoro)->click();
    settle();
    ASSERT_NE(child("kokoroVoicePicker"), nullptr);
    EXPECT_TRUE(child("kokoroVoicePicker")->isVisible());
    // Each voice row has a preview button that both stores that voice and calls the preview
    // callback once.
    findNamed<QToolButton>(child("voice_bf_lily"), "preview")->click();
    EXPECT_EQ(preferences.kokoroVoiceIdentifier(), std::optional<std::string>("bf_lily"));
    EXPECT_EQ(previews, 1);
}

// An installed voice the list leaves out (another language, a novelty
// voice) still speaks: the picker selects nothing and the setting is kept.
// One that is not installed at all is shown as the system default (above).
TEST_F(ReadAloudTabTest, AnUnlistedStoredVoiceSelectsNothingAndIsKept) {
    // Stored before make(), so the picker is first built with an unlisted voice.
    preferences.readAloudVoiceIdentifier.set("v.anna");
    make();
    for (const char* unlisted : {"v.anna", "v.albert"}) {
        preferences.readAloudVoiceIdentifier.set(unlisted);
        settle();
        // An installed but unlisted voice selects no entry, and the stored identifier is left
        // untouched.
        EXPECT_EQ(child<platform::ui::MenuPicker>("appleVoice")->currentEntry(), std::nullopt) << unlisted;
        EXPECT_EQ(preferences.readAloudVoiceIdentifier(), unlisted);
    }
    // A voice that is not installed shows as entry 0, yet the stored identifier is still kept.
    preferences.readAloudVoiceIdentifier.set("v.gone");
    settle();
    EXPECT_EQ(child<platform::ui::MenuPicker>("appleVoice")->currentEntry(), 0);
    EXPECT_EQ(preferences.readAloudVoiceIdentifier(), "v.gone");
    child<platform::ui::MenuPicker>("appleVoice")->choose(1);
    EXPECT_EQ(preferences.readAloudVoiceIdentifier(), "v.zoe");
    // Entry 0 stores no identifier at all, so the system default speaks.
    child<platform::ui::MenuPicker>("appleVoice")->choose(0);
    EXPECT_EQ(preferences.readAloudVoiceIdentifier(), std::nullopt);
}

TEST_F(ReadAloudTabTest, VoiceIdRateAndPreview) {
    // Consent recorded in advance, so no alert is shown when the cloud engine is the starting
    // choice.
    preferences.acknowledgedCloudProviders.set({"cartesia"});
    preferences.readAloudEngine.set(Kind::cartesia);
    preferences.cartesiaVoiceId.set("abc");
    // A key on the clipboard fills the key field below the voice ID.
    pasteboard.writeStringAsAnotherClient("sk_car_0123456789abcdefghij");
    make();
    EXPECT_TRUE(child("advancedContent")->isVisible());  // a cloud engine opens it on appear
    ASSERT_TRUE(view->model().cartesiaKey().pastedFromClipboard());
    auto* entry = findNamed<QLineEdit>(child("cartesiaVoiceId"), "entry");
    auto* save = findNamed<QPushButton>(child("cartesiaVoiceId"), "save");
    EXPECT_EQ(entry->placeholderText(), "UUID from play.cartesia.ai/voices");
    EXPECT_EQ(textOf(child("cartesiaVoiceId"), "caption"), "Current: abc");
    entry->setFocus();
    // Text equal to the current voice ID leaves Save disabled.
    entry->insert("abc");
    EXPECT_FALSE(save->isEnabled());
    entry->insert(" ");
    // A trailing space makes the text differ, which enables Save.
    EXPECT_TRUE(save->isEnabled());
    pressKey(entry, Qt::Key_Return);
    settle();
    // After Return the stored ID is still "abc", so the space never reached the store.
    EXPECT_EQ(preferences.cartesiaVoiceId(), "abc");
    EXPECT_EQ(entry->text(), "");
    // Return in the voice ID field saves only that field; the pasted key is not written to the
    // secret store.
    EXPECT_EQ(secrets.itemCount(), 0u) << "Return in the voice ID saves the voice ID only";
    EXPECT_EQ(textOf(child("cartesiaVoiceId"), "caption"), "Current: abc");

    preferences.cartesiaVoiceId.set(std::nullopt);
    settle();
    EXPECT_EQ(textOf(child("cartesiaVoiceId"), "caption"),
              "Click a voice in Cartesia's catalog, copy its ID, paste here.");

    // For this cloud engine the label shows the stored rate itself: 0.5 reads 0.50x and 1.0 reads
    // 1.00x.
    EXPECT_EQ(textOf(view, "rateLabel"), "0.50x");
    preferences.readAloudRate.set(1.0f);
    EXPECT_EQ(textOf(view, "rateLabel"), "1.00x");
    // Slider position 250 stores a rate of 0.25, and the label follows without a settle().
    child<platform::ui::FloatSlider>("rateSlider")->moveTo(250);
    EXPECT_FLOAT_EQ(preferences.readAloudRate(), 0.25f);
    EXPECT_EQ(textOf(view, "rateLabel"), "0.25x");

    child<QPushButton>("previewVoice")->click();
    EXPECT_EQ(previews, 1);
}

TEST_F(ReadAloudTabTest, PronunciationsAddUpdateAndRemoveThroughTheFields) {
    make();
    auto word = [&] { return child<QLineEdit>("newWord"); };
    auto respelling = [&] { return child<QLineEdit>("newRespelling"); };
    // An empty store gives one row, the add row.
    EXPECT_EQ(list->findChild<platform::ui::Section*>()->rowCount(), 1);  // the add row only
    word()->setFocus();
    word()->insert("Thune");
    // With no respelling, Add is disabled and Return in the word field adds nothing, so the typed
    // word stays.
    EXPECT_FALSE(child<QPushButton>("add")->isEnabled());
    pressKey(word(), Qt::Key_Return);
    settle();
    EXPECT_TRUE(pronunciations.entries().empty());
    EXPECT_EQ(word()->text(), "Thune");
    respelling()->setFocus();
    respelling()->insert("thoon");
    // Return in the respelling field adds the pair and clears both fields.
    pressKey(respelling(), Qt::Key_Return);
    settle();
    ASSERT_EQ(pronunciations.entries().size(), 1u);
    EXPECT_EQ(textOf(list, "entry_0/word"), "Thune");
    EXPECT_EQ(textOf(list, "entry_0/respelling"), "thoon");
    EXPECT_EQ(word()->text(), "");
    EXPECT_EQ(respelling()->text(), "");

    // Added straight through the store; the list follows after settle().
    pronunciations.addOrUpdate("Cartesia", "kar-TEE-zhuh");
    settle();
    word()->insert("THUNE");
    respelling()->insert("toon");
    // "THUNE" replaces the existing "Thune" entry instead of adding a third one, and the list puts
    // it first.
    child<QPushButton>("add")->click();
    settle();
    EXPECT_EQ(textOf(list, "entry_0/word"), "THUNE");
    EXPECT_EQ(textOf(list, "entry_0/respelling"), "toon");
    EXPECT_EQ(textOf(list, "entry_1/word"), "Cartesia");
    // Row widgets are named "entry_<index>/<part>", so indices shift when a row is removed.
    auto* remove = findNamed<QToolButton>(list, "entry_0/remove");
    EXPECT_EQ(remove->accessibleName(), "Remove pronunciation for THUNE");
    EXPECT_EQ(remove->toolTip(), "Remove this pronunciation");
    remove->click();
    settle();
    ASSERT_EQ(pronunciations.entries().size(), 1u);
    EXPECT_EQ(textOf(list, "entry_0/word"), "Cartesia");
}

// Shoots three engine states in all five themes; each file is read-aloud-<state>-<theme>.png.
TEST_F(ReadAloudTabTest, ScreenshotsInEveryTheme) {
    preferences.readAloudVoiceIdentifier.set("v.zoe");
    pronunciations.addOrUpdate("Thune", "thoon");
    pronunciations.addOrUpdate("Cartesia", "kar-TEE-zhuh");
    make();
    const auto shoot = [&](const std::string& state, std::vector<std::string> names) {
        for (auto theme : {Theme::hearth, Theme::summit, Theme::alpineDawn, Theme::dusk, Theme::chestnut}) {
            setThemePalette(&window, palette(theme));
            platform::ui::testing::expectScreenshot(
                &window, kShots / ("read-aloud-" + state + "-" + std::string(rawValue(theme)) + ".png"), names);
        }
    };
    shoot("apple", {"card_appleSpeech", "card_kokoro", "advanced", "appleVoice", "previewVoice", "rateSlider",
                    "rateLabel", "autoDowngrade", "entry_0", "entry_1", "addRow"});
    // Answered ahead of time, because the click on the cloud card raises the consent alert.
    alerts.answerNext(0);
    child<QToolButton>("advanced")->click();
    settle();
    card(Kind::cartesia)->click();
    settle();
    shoot("cartesia", {"advancedNote", "card_cartesia", "cartesiaVoiceId", "cartesiaKeyField"});
    card(Kind::kokoro)->click();
    settle();
    shoot("kokoro", {"card_kokoro", "kokoroVoicePicker/header", "voice_af_heart/select", "voice_af_heart/preview",
                     "kokoroVoicePicker/footer"});
}

// Every icon the tab uses must come from the theme or be drawn by a painter.
TEST(ReadAloudSymbols, EverySymbolResolvesToTheThemeOrAPainter) {
    using Source = platform::ui::IconRegistry::Source;
    for (const char* name : {"play.circle", "link", "character.book.closed", "arrow.right", "minus.circle.fill"}) {
        const auto source = platform::ui::IconRegistry::shared().sourceOf(name);
        EXPECT_TRUE(source == Source::theme || source == Source::painter) << name;
    }
}

}  // namespace
}  // namespace parlowen
