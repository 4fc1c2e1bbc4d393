/*
 * Widget tests for the read-aloud HUD's Qt views. The fixture builds a real ReadAloudHUD over fake
 * defaults, pasteboard, alerts and announcer, with a ManualExecutor as the main queue, actions
 * that append their own names to `calls`, and a chip factory that logs what it is asked to draw.
 * Each test pushes ReadAloudUIState snapshots through `send`, then reads the content's widgets by
 * object name. The tests cover the panel's window and focus rules, per-mode text, the voice
 * picker, transport buttons and keys, the rate slider, mark chips, the cloud badge, the engagement
 * chip and the close button.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QProgressBar>
#include <QWindow>
#include <QLabel>
#include <QSlider>
#include <QToolButton>

#include "Parlowen/notepad/CloudConsent.h"
#include "Parlowen/readaloud/views/ReadAloudHUDContent.h"
#include "Parlowen/readaloud/views/ReadAloudHUDWindow.h"
#include "Parlowen/services/settings/PreferencesStore.h"
#include "platform/defaults/testing/FakeUserDefaults.h"
#include "platform/pasteboard/testing/FakePasteboard.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/ui/AllDesktops.h"
#include "platform/ui/Finders.h"
#include "platform/ui/FloatSlider.h"
#include "platform/ui/FloatingPanel.h"
#include "platform/ui/MenuPicker.h"
#include "platform/ui/testing/FakeAnnouncer.h"
#include "platform/ui/testing/FakeAlertPresenter.h"
#include "platform/ui/ThemeScope.h"

namespace parlowen {
namespace {

using namespace std::chrono_literals;
using platform::ui::findNamed;
using Mode = ReadAloudUIState::Mode;

// A speaking snapshot used as the base for most tests. The zero-based sentenceIndex 4 of 12 shows
// as "5 / 12". It sets no voiceIdentifier, so the picker falls back to the first of the three
// voices.
ReadAloudUIState speaking() {
    ReadAloudUIState s;
    s.mode = Mode::speaking;
    s.sentenceIndex = 4;
    s.totalSentences = 12;
    s.currentText = "Open the link to read more.";
    s.voiceName = "Ava";
    s.availableVoices = {{"ava", "Ava"}, {"tom", "Tom"}, {"zoe", "Zoe"}};
    return s;
}

// Members are declared before `hud`, which holds references to several of them, so they outlive
// it.
class ReadAloudHUDViewsTest : public ::testing::Test {
protected:
    // Posted work and timers run only when a test calls runUntilIdle or advance, which lets tests
    // check state before and after a turn of the queue.
    platform::ManualExecutor main;
    platform::FakeUserDefaults defaults;
    PreferencesStore preferences{defaults, PreferencesStore::Dependencies{}};
    platform::ui::FakeAnnouncer announcer;
    platform::FakePasteboard pasteboard;
    platform::ui::FakeAlertPresenter alerts{0};
    // Every action invoked, in order, as its name plus any argument; tests compare the whole list
    // so both extra calls and reordering fail.
    std::vector<std::string> calls;
    // What the content's live Shift query returns, separate from the modifiers carried inside a
    // key event.
    bool shift = false;
    // One entry per call of the chip factory, so a count of 1 after repeated snapshots shows the
    // view was reused rather than rebuilt.
    std::vector<std::pair<EngagementChip, QColor>> chipViews;
    // Read by chipProvider at call time, so a test changes the chip by assigning this before the
    // next send; empty means no chip.
    std::optional<EngagementChip> chip;
    std::unique_ptr<ReadAloudHUD> hud;

    void SetUp() override {
        ReadAloudHUD::Actions a;
        // The captured `name` is a const char* kept inside the closure, so only string literals
        // are passed here.
        auto record = [this](const char* name) { return [this, name] { calls.push_back(name); }; };
        a.togglePause = record("togglePause");
        a.stop = record("stop");
        a.skipBack15s = record("skipBack15s");
        a.skipBackParagraph = record("skipBackParagraph");
        a.skipBackSentence = record("skipBackSentence");
        a.skipForwardSentence = record("skipForwardSentence");
        a.skipForwardParagraph = record("skipForwardParagraph");
        a.skipForward30s = record("skipForward30s");
        // Records the rate in the same text form as the panel's label (for example "setRate
        // 1.79x"), so both can be compared as strings.
        a.setRate = [this](float r) { calls.push_back("setRate " + ReadAloudHUDContentModel::rateText(r)); };
        a.setVoice = [this](const std::string& id) { calls.push_back("setVoice " + id); };
        a.chipProvider = [this] { return chip; };
        a.openQuonReport = record("openQuonReport");
        // A stand-in chip view: a button that runs the tap.
        EngagementChipViewFactory chipView = [this](const EngagementChip& c, QColor accent, std::function<void()> onTap,
                                                    QWidget* parent) -> QWidget* {
            // Clicking the returned button runs `onTap`; the engagement-chip test expects that to
            // reach openQuonReport.
            chipViews.emplace_back(c, accent);
            auto* button = new QToolButton(parent);
            button->setObjectName(QStringLiteral("fakeChip"));
            QObject::connect(button, &QToolButton::clicked, [onTap] { onTap(); });
            return button;
        };
        // The last dependency is the live Shift query, reading the `shift` member on each call.
        ReadAloudHUDContent::Dependencies deps{pasteboard, main, alerts, chipView, [this] { return shift; }};
        // Built with the Qt panel factory, so qtWindowOf can reach the window and its content.
        hud = std::make_unique<ReadAloudHUD>(a, preferences, main, announcer, qtReadAloudHUDPanel(deps));
    }
    // Destroys the HUD and its window first, while everything its references point to still
    // exists.
    void TearDown() override { hud.reset(); }

    // Draining `main` after each update runs any work the update queued, so checks that follow see
    // a settled view.
    void send(const ReadAloudUIState& s) {
        hud->update(s);
        main.runUntilIdle();
    }
    // qtWindowOf downcasts the HUD's panel, which works here because SetUp used the Qt factory.
    ReadAloudHUDContent& content() { return qtWindowOf(*hud).content(); }
    template <class T = QWidget>
    T* child(const char* name) {
        // Searches the content's whole subtree by object name; a missing widget fails the test,
        // naming the widget.
        auto* w = content().findChild<T*>(QLatin1String(name));
        EXPECT_TRUE(w) << name;
        return w;
    }
    std::string text(const char* name) { return child<QLabel>(name)->text().toStdString(); }
    // isVisible is true only if the widget and all its ancestors are shown, so this also needs the
    // panel to be on screen.
    bool shown(const char* name) { return child(name)->isVisible(); }
};

// The panel starts hidden and floats above other windows on every desktop. The first snapshot
// shows it without taking the keyboard.
TEST_F(ReadAloudHUDViewsTest, PanelIsAKeyable520By272FloatingWindow) {
    auto& panel = qtWindowOf(*hud).panel();
    EXPECT_EQ(panel.size(), QSize(520, 272));
    EXPECT_EQ(panel.windowTitle(), "Parlowen Read-Aloud");
    EXPECT_FALSE(panel.isVisible());
    EXPECT_TRUE(panel.testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_TRUE(panel.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(platform::ui::joinsAllDesktops(panel));
    send(speaking());
    EXPECT_TRUE(panel.isVisible());
    EXPECT_FALSE(panel.acceptsFocus()) << "shown without taking the keyboard";
    // A left press on the sentence label switches the panel to accepting focus, both on the widget
    // and on its native window.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(10, 10), QPointF(10, 10), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(content().findChild<QWidget*>(QStringLiteral("sentenceText")), &press);
    EXPECT_TRUE(panel.acceptsFocus()) << "a click into it lets it take the keyboard";
    EXPECT_TRUE(panel.windowHandle() && !(panel.windowHandle()->flags() & Qt::WindowDoesNotAcceptFocus));
    // Sending a default-constructed snapshot resets focus handling, so the next showing again
    // leaves the keyboard alone.
    send([] {
        ReadAloudUIState hidden;
        return hidden;
    }());
    EXPECT_FALSE(panel.acceptsFocus()) << "its next appearance leaves the keyboard alone again";
}

// Each snapshot field maps to one labelled widget; optional strips stay hidden when their data is
// absent.
TEST_F(ReadAloudHUDViewsTest, ContentFollowsTheSnapshot) {
    send(speaking());
    EXPECT_EQ(text("counter"), "5 / 12");
    EXPECT_EQ(text("sentenceText"), "Open the link to read more.");
    EXPECT_EQ(text("statusText"), "reading");
    EXPECT_FALSE(shown("statusProgress"));
    EXPECT_EQ(child("mascot")->accessibleName(), "Quon reading");
    EXPECT_EQ(child("togglePause")->property("symbol").toString(), "pause.fill");
    EXPECT_FALSE(shown("marks")) << "no marks, no strip";
    EXPECT_FALSE(shown("cloudBadge"));
    EXPECT_FALSE(shown("switchedNote"));
    EXPECT_FALSE(shown("summaryBadge"));
    EXPECT_FALSE(shown("engagementChip"));
    EXPECT_EQ(text("rateLabel"), "1.00x");

    // With no sentence total the counter hides, and empty text shows a single ellipsis instead of
    // a blank label.
    auto paused = speaking();
    paused.mode = Mode::paused;
    paused.totalSentences = 0;
    paused.currentText.clear();
    send(paused);
    EXPECT_FALSE(shown("counter"));
    EXPECT_EQ(text("sentenceText"), "\u2026");
    EXPECT_EQ(text("statusText"), "paused");
    // The static_cast assumes the mascot's effect is an opacity effect; 0.55 dims it while paused.
    auto* effect = static_cast<QGraphicsOpacityEffect*>(child("mascot")->graphicsEffect());
    EXPECT_DOUBLE_EQ(effect->opacity(), 0.55);
    EXPECT_EQ(child("mascot")->accessibleName(), "Quon paused");
    auto* pause = child<QToolButton>("togglePause");
    EXPECT_EQ(pause->property("symbol").toString(), "play.fill");
    EXPECT_EQ(pause->accessibleName(), "Resume read-aloud");
    EXPECT_EQ(pause->toolTip(), "Resume reading (Space)");
    EXPECT_FALSE(shown("voicePicker")) << "paused shows no voice";

    // While the engine initialises with no fraction, the bar's maximum of 0 makes Qt draw an
    // indeterminate busy bar.
    auto loading = speaking();
    loading.mode = Mode::loading;
    loading.kokoroInitializing = true;
    send(loading);
    EXPECT_EQ(text("statusText"), "downloading Quon voices\u2026");
    EXPECT_TRUE(shown("statusProgress"));
    auto* progress = child<QProgressBar>("statusProgress");
    EXPECT_EQ(progress->maximum(), 0) << "busy, with no measure yet";
    // The voice's model arrives: the indicator fills with it, and spins again without a measure.
    loading.kokoroDownloadFraction = 0.42;
    send(loading);
    EXPECT_EQ(text("statusText"), "downloading Quon voices\u2026");
    EXPECT_EQ(progress->maximum(), 100);
    EXPECT_EQ(progress->value(), 42);
    loading.kokoroDownloadFraction = 0.9;
    send(loading);
    EXPECT_EQ(progress->value(), 90);
    loading.kokoroDownloadFraction.reset();
    send(loading);
    EXPECT_EQ(progress->maximum(), 0);

    // A cloud engine shows a badge with the provider's name and a tooltip. Having downgraded from
    // another engine adds the switched-from note.
    auto cloud = speaking();
    cloud.activeEngine = ReadAloudEngineKind::openai;
    cloud.downgradedFromEngine = ReadAloudEngineKind::cartesia;
    cloud.isSummary = true;
    send(cloud);
    auto* badge = child<QToolButton>("cloudBadge");
    EXPECT_TRUE(badge->isVisible());
    EXPECT_EQ(badge->text(), "OpenAI");
    EXPECT_EQ(badge->toolTip(), "This engine sends your selection to OpenAI's servers. Click for details.");
    EXPECT_EQ(text("switchedNote"), "\u00B7 switched from Cartesia");
    EXPECT_TRUE(shown("summaryBadge"));
    // A local engine hides the badge again.
    cloud.activeEngine = ReadAloudEngineKind::kokoro;
    send(cloud);
    EXPECT_FALSE(shown("cloudBadge"));
}

// Choosing a voice only asks, through setVoice; the picker's selection changes only when a
// snapshot carries the new identifier.
TEST_F(ReadAloudHUDViewsTest, VoiceMenuFollowsTheModelAndPickingOnlyAsks) {
    auto s = speaking();
    send(s);
    auto* picker = content().voicePicker();
    EXPECT_TRUE(picker->isVisible());
    EXPECT_TRUE(shown("voiceDot"));
    EXPECT_FALSE(shown("voiceName"));
    EXPECT_EQ(picker->currentEntry(), 0) << "no identifier: the first voice";
    EXPECT_EQ(picker->accessibleName(), "Voice: Ava");
    EXPECT_EQ(picker->toolTip(), "Change voice");
    picker->choose(2);
    EXPECT_EQ(calls, (std::vector<std::string>{"setVoice zoe"}));
    EXPECT_EQ(picker->currentEntry(), 0) << "the selection waits for the next snapshot";
    s.voiceIdentifier = "zoe";
    send(s);
    EXPECT_EQ(picker->currentEntry(), 2);
    // A stored voice that is not installed: the picker still names the voice that reads, not a blank.
    s.voiceIdentifier = "com.example.not-installed";
    s.voiceName = "System";
    send(s);
    EXPECT_EQ(picker->currentEntry(), std::nullopt);
    EXPECT_EQ(picker->placeholderText(), "System");
    s.voiceName = "Ava";

    // With no voices the picker hides and a plain name label takes its place; with no name either,
    // both the dot and the label hide.
    s.availableVoices.clear();
    send(s);
    EXPECT_FALSE(picker->isVisible());
    EXPECT_EQ(text("voiceName"), "Ava");
    s.voiceName.clear();
    send(s);
    EXPECT_FALSE(shown("voiceDot"));
    EXPECT_FALSE(shown("voiceName"));
}

// Each button's tooltip, accessible name and icon size come from the transport table. Each action
// is recorded under the name used as the button's object name, so clicks in table order must
// reproduce the names in the same order.
TEST_F(ReadAloudHUDViewsTest, TransportButtonsAndKeysCallTheirActions) {
    send(speaking());
    const auto table = ReadAloudHUDContentModel::transport(false);
    std::vector<std::string> expected;
    for (const auto& b : table) {
        auto* button = child<QToolButton>(b.objectName);
        EXPECT_EQ(button->toolTip().toStdString(), b.help);
        EXPECT_EQ(button->accessibleName().toStdString(), b.label);
        EXPECT_EQ(button->iconSize(), QSize(24, 20));
        button->click();
        expected.push_back(b.objectName);
    }
    EXPECT_EQ(calls, expected);

    // The right and left arrows step by paragraph when Shift is live or in the event, and by
    // sentence otherwise. Space toggles pause with or without Shift.
    calls.clear();
    // Shift counts when the keyboard holds it now (pressed just after the
    // arrow) or when the key went down with it (let go before the key was
    // handled, as on a busy machine).
    struct Key {
        int key;
        bool shiftNow;
        Qt::KeyboardModifiers inEvent;
    };
    for (auto k : std::vector<Key>{{Qt::Key_Right, true, Qt::NoModifier},
                                   {Qt::Key_Right, false, Qt::NoModifier},
                                   {Qt::Key_Right, false, Qt::ShiftModifier},
                                   {Qt::Key_Left, true, Qt::NoModifier},
                                   {Qt::Key_Left, false, Qt::NoModifier},
                                   {Qt::Key_Left, false, Qt::ShiftModifier},
                                   {Qt::Key_Space, false, Qt::NoModifier},
                                   {Qt::Key_Space, true, Qt::ShiftModifier}}) {
        // Sets the live Shift state before each event; `k.inEvent` separately gives the modifiers
        // inside the event.
        shift = k.shiftNow;
        QKeyEvent press(QEvent::KeyPress, k.key, k.inEvent);
        QApplication::sendEvent(&content(), &press);
        // The content accepts each handled key, so it does not travel on to a parent widget.
        EXPECT_TRUE(press.isAccepted()) << "a handled key is not passed on";
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"skipForwardParagraph", "skipForwardSentence", "skipForwardParagraph",
                                               "skipBackParagraph", "skipBackSentence", "skipBackParagraph",
                                               "togglePause", "togglePause"}));
    QKeyEvent other(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier);
    // Keys without a binding are reported as not handled.
    EXPECT_FALSE(content().handleKey(Qt::Key_A));
}

// While the slider is held down, moves only update the label. Release sends a single setRate with
// the last value.
TEST_F(ReadAloudHUDViewsTest, SliderDragUpdatesTheLabelAndSetsTheRateOnceOnRelease) {
    send(speaking());
    auto* slider = content().rateSlider();
    // Holding the slider down makes these moves count as a drag, not a release.
    slider->slider()->setSliderDown(true);
    for (int position : {600, 700, 750}) slider->moveTo(position);
    EXPECT_EQ(text("rateLabel"), "1.79x");
    EXPECT_TRUE(calls.empty()) << "dragging only moves the slider";
    slider->slider()->setSliderDown(false);
    EXPECT_EQ(calls, (std::vector<std::string>{"setRate 1.79x"}));
    EXPECT_EQ(slider->accessibleDescription(), "1.79 times normal");

    // Rates arriving in snapshots move the slider without calling setRate. 0.7504 settles at 0.75,
    // so the slider does not keep differences that small.
    auto echo = speaking();
    echo.rate = 0.7504f;
    send(echo);
    EXPECT_FLOAT_EQ(content().sliderRate(), 0.75f);
    echo.rate = 0.76f;
    send(echo);
    EXPECT_FLOAT_EQ(content().sliderRate(), 0.76f);
    EXPECT_EQ(text("rateLabel"), "1.82x");
    // Only the rate sent on release is recorded; snapshot echoes add no calls.
    EXPECT_EQ(calls.size(), 1u);
}

// Each mark gets a chip showing its spoken form. Its tooltip and accessible name give the kind and
// the literal that a click copies.
TEST_F(ReadAloudHUDViewsTest, MarkChipCopiesTheLiteralAndSaysCopiedForAMoment) {
    auto s = speaking();
    s.currentMarks = {SpeechMark{SpeechMark::Kind::link, "example.com", "https://example.com/read?id=7", {9, 13}},
                      SpeechMark{SpeechMark::Kind::email, "email", "ana@example.com", {20, 25}}};
    send(s);
    EXPECT_TRUE(shown("marks"));
    EXPECT_EQ(child("marks")->accessibleName(), "Smoothed-over details in this sentence");
    auto chips = content().markChips();
    ASSERT_EQ(chips.size(), 2u);
    EXPECT_EQ(chips[0]->text(), "example.com");
    EXPECT_EQ(chips[0]->toolTip(), "Copy link: https://example.com/read?id=7");
    EXPECT_EQ(chips[1]->accessibleName(), "email, email. Tap to copy.");

    // A click puts the literal (not the shown text) on the pasteboard and shows "Copied". The
    // label reverts after exactly 1200 ms of executor time: still "Copied" at 1199 ms, restored at
    // 1200 ms.
    chips[0]->click();
    EXPECT_EQ(pasteboard.string(), "https://example.com/read?id=7");
    EXPECT_EQ(chips[0]->text(), "Copied");
    // Runs work queued by the click before the clock moves, so the 1199 ms step starts from the
    // click.
    main.runUntilIdle();
    main.advance(1199ms);
    EXPECT_EQ(chips[0]->text(), "Copied");
    main.advance(1ms);
    EXPECT_EQ(chips[0]->text(), "example.com");

    // The same marks again keep their chips; new marks replace them.
    send(s);
    EXPECT_EQ(content().markChips()[0], chips[0]);
    s.currentMarks.pop_back();
    send(s);
    EXPECT_EQ(content().markChips().size(), 1u);
}

// The badge opens one informational alert with only an OK button. It records no action and stores
// no cloud acknowledgement in preferences.
TEST_F(ReadAloudHUDViewsTest, CloudBadgeShowsTheInformationalNoticeAndChangesNothing) {
    auto s = speaking();
    s.activeEngine = ReadAloudEngineKind::elevenlabs;
    send(s);
    // Gives the fake presenter its answer for the next alert before the click shows it.
    alerts.answerNext(-1);
    child<QToolButton>("cloudBadge")->click();
    ASSERT_EQ(alerts.shown().size(), 1u);
    EXPECT_EQ(alerts.shown()[0].informativeText, cloudReadAloudConsentText(ReadAloudEngineKind::elevenlabs));
    EXPECT_EQ(alerts.shown()[0].buttons, (std::vector<std::string>{"OK"}));
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(preferences.acknowledgedCloudProviders().empty()) << "information only";
}

// The factory runs only when a new chip appears, receiving the chip and the content's accent
// colour. A repeated chip keeps its view, a tap opens the report, and no chip hides the slot.
TEST_F(ReadAloudHUDViewsTest, EngagementChipIsDrawnByTheFactoryAndOpensTheReport) {
    send(speaking());
    EXPECT_TRUE(chipViews.empty());
    chip = EngagementChip::milestone(WordMilestone::hundred);
    send(speaking());
    ASSERT_EQ(chipViews.size(), 1u);
    EXPECT_EQ(chipViews[0].first, *chip);
    EXPECT_EQ(chipViews[0].second, platform::ui::toQColor(content().accent()));
    EXPECT_TRUE(shown("engagementChip"));
    send(speaking());
    EXPECT_EQ(chipViews.size(), 1u) << "the same chip keeps its view";
    child<QToolButton>("fakeChip")->click();
    EXPECT_EQ(calls, (std::vector<std::string>{"openQuonReport"}));
    chip.reset();
    send(speaking());
    EXPECT_FALSE(shown("engagementChip"));
}

// The window hides at once, but the stop action runs only on a later turn of the main executor,
// after runUntilIdle.
TEST_F(ReadAloudHUDViewsTest, CloseButtonHidesAndStopsOnALaterTurn) {
    send(speaking());
    child<QToolButton>("closeButton")->click();
    EXPECT_FALSE(qtWindowOf(*hud).isVisible());
    EXPECT_TRUE(calls.empty());
    main.runUntilIdle();
    EXPECT_EQ(calls, (std::vector<std::string>{"stop"}));
}

}  // namespace
}  // namespace parlowen
