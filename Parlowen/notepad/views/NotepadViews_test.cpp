/*
 * Drives the Notepad window that NotepadHUDController builds, through a shared fixture: each test
 * opens the coordinator, shows the HUD, settles both event loops, then reads widgets found by
 * object name, the coordinator's displayed text, the log and the fake announcer. The fixture hands
 * the controller fake audio hardware, announcer, alerts and a fixed visible frame, so placement,
 * speech and prompts are checked without a real screen or device. Tests cover placement, closing,
 * keyboard focus, dictation joining, header state, the microphone selector, shared text under
 * partials, rewrite chips, the model menu, saving and themed screenshots. Work runs deferred, so
 * settle() must follow an action before its effect is read.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QToolButton>

#include "Parlowen/dictation/views/MicSelectorButton.h"
#include "Parlowen/notepad/testing/NotepadFixture.h"
#include "Parlowen/notepad/views/NotepadContent.h"
#include "Parlowen/notepad/views/NotepadHUDController.h"
#include "Parlowen/services/look/ThemePalette.h"
#include "Parlowen/services/views/WaveformBarView.h"
#include "platform/accessibility/OwnWindowsAccessibility.h"
#include "platform/accessibility/testing/FakeAccessibility.h"
#include "platform/ui/AllDesktops.h"
#include "platform/ui/Animations.h"
#include "platform/ui/Finders.h"
#include "platform/ui/testing/FakeAnnouncer.h"
#include "platform/ui/ReduceMotion.h"
#include "platform/ui/testing/ScreenshotDir.h"
#include "platform/ui/testing/ScreenshotFixture.h"
#include "platform/ui/testing/FakeAlertPresenter.h"
#include "platform/ui/testing/ShownTexts.h"
#include "platform/testsupport/OtherPlatformWords.h"

namespace parlowen {
namespace {

using namespace notepadtest;
using platform::AudioTransport;
using platform::ui::findNamed;
using platform::ui::isShownWithSize;

using testsupport::kShots;

class NotepadViews : public NotepadFixture {
protected:
    NotepadViews() {
        // Two inputs: the built-in one, made the default below, and a Bluetooth one with UID "bt"
        // that the microphone selector cases pick by preference.
        hardware.setDevices({
            {1, "builtin", "Built-in Microphone", AudioTransport::builtIn, 1, 0},
            {2, "bt", "AirPods Pro", AudioTransport::bluetooth, 1, 2},
        });
        hardware.setDefault(platform::AudioScope::input, "builtin");
        // The catalog reads the devices just set only on refresh; without it the content would see
        // none when it is built.
        catalog.refresh();
        // Both lambdas read fixture members at each call, not at construction: a test may change
        // `frame` before a show and the next placement uses it, and the model-menu test flips
        // onDeviceAvailable midway.
        hud = std::make_unique<NotepadHUDController>(
            *notepad, prefs,
            NotepadContent::Services{catalog, reduceMotion, announcer, alerts, defaults, main,
                                     [this] { return onDeviceAvailable; }},
            [this] { return frame; });
    }

    NotepadContent& content() { return *hud->content(); }
    template <class T = QWidget>
    T* child(std::string_view name) {
        // Searches the HUD's top-level window by object name, so every lookup reaches the
        // content's widgets as well as the window's own.
        return findNamed<T>(hud->window(), name);
    }
    // Used where a widget appears or vanishes with state, such as the meter, the placeholder and
    // the save indicators.
    bool shown(std::string_view name) { return isShownWithSize(child(name)); }
    // The fake main queue runs first, then the UI's pending work, so tasks that post UI updates
    // are seen in the same settle.
    void settle() {
        main.runUntilIdle();
        platform::ui::testing::settle();
    }
    // One key pressed and released in the editor, as the keyboard sends it.
    void typeKey(Qt::Key key, const QString& text) {
        // Sent straight to the editor whatever holds the focus, unlike the focus test's own
        // helper, which sends to the focused widget to prove where keys go.
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
        QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
        QApplication::sendEvent(content().editor(), &press);
        QApplication::sendEvent(content().editor(), &release);
        settle();
    }
    // open() starts recording; openWithSeedText("") opens paused with empty text, which the header
    // and save tests rely on.
    void showNotepad(bool recording = true) {
        if (recording)
            notepad->open();
        else
            notepad->openWithSeedText("");
        hud->show();
        settle();
    }
    QString text(std::string_view label) { return child<QLabel>(label)->text(); }
    RewriteChip* chip(const std::string& name) { return child<RewriteChip>(name); }

    platform::ui::AnimationsOff noAnimations;
    platform::ui::ReduceMotionSwitch reduceMotion;
    platform::ui::FakeAnnouncer announcer;
    platform::ui::FakeAlertPresenter alerts;
    AudioDeviceCatalog catalog{hardware, main};
    bool onDeviceAvailable = false;
    // With this default 1280×1024 frame and a 620×480 window, origin gives x = 640 − 310 = 330 and
    // y = 512 − 40 − 480 = −8.
    std::optional<QRect> frame = QRect(0, 0, 1280, 1024);
    std::unique_ptr<NotepadHUDController> hud;
};

// Checks the window's flags before any show, then the placement show() computes from the frame and
// the frame geometry.
TEST_F(NotepadViews, AFloatingWindowCentredFortyPointsAboveTheMiddleOfItsScreen) {
    QWidget* window = hud->window();
    EXPECT_EQ(window->windowTitle(), "Quon Notepad");
    EXPECT_TRUE(window->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(platform::ui::joinsAllDesktops(*window));
    EXPECT_FALSE(window->isVisible());
    // This area's middle is (200 + 500, 300 + 350) = (700, 650), so the bottom edge is expected at
    // 650 − 40 = 610.
    frame = QRect(200, 300, 1000, 700);  // an offset available area
    showNotepad();
    EXPECT_EQ(window->size(), QSize(620, 480));
    const QRect g = window->frameGeometry();
    // Frame geometry includes the window's border, matching origin(), which is given the frame
    // size, not the client size.
    EXPECT_EQ(g.left() + g.width() / 2, 200 + 500);
    EXPECT_EQ(g.top() + g.height(), 300 + 350 - 40);
    EXPECT_TRUE(logs->contains("notepad HUD show"));
    ASSERT_FALSE(announcer.announcements().empty());
    EXPECT_EQ(announcer.announcements().back().text, "Quon Notepad open. Start speaking or typing.");

    // Moved and resized by the user: the size stays, the place does not.
    window->resize(700, 520);
    // show() places the window again on every call: the 700-wide window is centred at x 700 again,
    // its left edge at 350, while its size is kept.
    window->move(10, 10);
    hud->show();
    settle();
    EXPECT_EQ(window->size(), QSize(700, 520));
    EXPECT_EQ(window->frameGeometry().left() + window->frameGeometry().width() / 2, 700);
    // Worked: middle (100 + 400, 50 + 300) = (500, 350); x = 500 − 310 = 190; y = 350 − 40 − 480 =
    // −170.
    EXPECT_EQ(NotepadHUDController::origin(QRect(100, 50, 800, 600), QSize(620, 480)), QPoint(190, 350 - 40 - 480));
}

TEST_F(NotepadViews, DoneAndTheCloseButtonCloseTheCoordinatorOnce) {
    showNotepad();
    ASSERT_TRUE(notepad->isRecording().get());
    // Done reaches the window's close through the callback the controller gave NotepadContent, so
    // closeEvent sees a visible window and closes the coordinator once.
    child<QPushButton>("doneButton")->click();
    settle();
    EXPECT_FALSE(hud->window()->isVisible());
    EXPECT_FALSE(notepad->isOpen().get());
    EXPECT_FALSE(notepad->isRecording().get());
    // Counts "notepad close" log lines; each closing of a visible window must add exactly one.
    const auto closes = [&] {
        int n = 0;
        for (const auto& line : logs->messages()) n += line == "notepad close";
        return n;
    };
    EXPECT_EQ(closes(), 1);

    // Opened again: the same window; closed by the window manager.
    QWidget* before = hud->window();
    showNotepad();
    // The same pointer: closing only hides the window, so a later show reuses it with its content.
    EXPECT_EQ(hud->window(), before);
    EXPECT_TRUE(notepad->isOpen().get());
    hud->window()->close();
    settle();
    EXPECT_EQ(closes(), 2);
    // Hidden now, so closeEvent skips the callback and the coordinator is not closed again.
    hud->window()->close();  // already closed: nothing more
    EXPECT_EQ(closes(), 2);
}

// Keys pressed right after the window shows are words for the text: the
// editor has the keyboard, its caret after a seeded text. A space reaching
// the record button would stop the recording instead.
TEST_F(NotepadViews, EveryShowingHandsTheKeyboardToTheEditorAtTheEndOfTheText) {
    // Sends to whatever holds the focus, so a key reaches the editor only if show() really gave it
    // the keyboard.
    auto typeKey = [&](Qt::Key key, const QString& text) {
        QWidget* target = hud->window()->focusWidget();
        ASSERT_NE(target, nullptr);
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
        QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
        QApplication::sendEvent(target, &press);
        QApplication::sendEvent(target, &release);
        settle();
    };
    notepad->openWithSeedText("rerouted words");
    hud->show();
    settle();
    EXPECT_EQ(hud->window()->focusWidget(), content().editor());
    // The space and "a" land after the seed because show() moved the caret to the end before
    // focusing the editor.
    typeKey(Qt::Key_Space, " ");
    typeKey(Qt::Key_A, "a");
    EXPECT_EQ(notepad->displayedText().get(), "rerouted words a");

    // The user moved to the record button and closed; the gesture opens it again, recording.
    child<QToolButton>("recordButton")->setFocus();
    child<QPushButton>("doneButton")->click();
    settle();
    showNotepad();
    ASSERT_TRUE(notepad->isRecording().get());
    EXPECT_EQ(hud->window()->focusWidget(), content().editor());
    typeKey(Qt::Key_Space, " ");
    EXPECT_TRUE(notepad->isRecording().get());
    // Recording continues and the space is text: the key reached the editor, not the record
    // button.
    EXPECT_EQ(notepad->displayedText().get(), " ");
}

// While the user is in the Notepad, a dictation writes its words where the
// caret is, as into any field, joined to a word in front of them by one
// blank as the Notepad's own speech is.
TEST_F(NotepadViews, ADictationWhileTheUserIsInItLandsAtTheCaretAfterOneBlank) {
    // The fake system side plus OwnWindowsAccessibility give focusedElement, the route a system
    // dictation takes into the focused editor.
    platform::FakeAccessibility system;
    platform::OwnWindowsAccessibility accessibility{system};
    // Traces through joinAfterAWord: the empty case returns at start 0, the blank and line-break
    // cases find a space before start, and punctuation first returns before looking back.
    const struct {
        const char* name;
        const char* held;
        int caret;  // -1: at the end
        const char* dictated;
        const char* after;
    } cases[] = {
        {"after a word", "rerouted words", -1, "more words", "rerouted words more words"},
        {"after a blank", "rerouted words ", -1, "more words", "rerouted words more words"},
        {"after a line break", "rerouted words\n", -1, "more words", "rerouted words\nmore words"},
        {"into an empty Notepad", "", -1, "more words", "more words"},
        {"punctuation first", "rerouted words", -1, ", more", "rerouted words, more"},
        {"between two words", "rerouted words", 8, "more", "rerouted more words"},
    };
    notepad->openWithSeedText("");
    hud->show();
    // Made active explicitly so the editor has the focus the accessibility lookup reads.
    QApplication::setActiveWindow(hud->window());
    settle();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QPlainTextEdit* editor = content().editor();
        editor->setPlainText(QString::fromUtf8(c.held));
        QTextCursor caret = editor->textCursor();
        // Caret −1 is resolved to the text length, putting it after everything the editor holds.
        caret.setPosition(c.caret < 0 ? static_cast<int>(editor->toPlainText().size()) : c.caret);
        editor->setTextCursor(caret);
        settle();
        auto element = accessibility.focusedElement();
        // An absent or null element means the editor never registered to take dictation.
        ASSERT_TRUE(element && *element) << "the Notepad's text takes no dictation";
        ASSERT_TRUE((*element)->setSelectedText(c.dictated));
        settle();
        EXPECT_EQ(notepad->displayedText().get(), c.after);
        // The caret stays after the words, where typing goes on.
        const std::string after = c.after;
        // For "after a word": "more words" is found at 15, ending at 25, the length of the result,
        // so the caret is at the end.
        const std::size_t end = after.find(c.dictated) + std::string_view(c.dictated).size();
        EXPECT_EQ(editor->textCursor().position(), static_cast<int>(end));
    }
}

// Header widgets follow the coordinator's recording and polishing state and the reduce-motion
// switch.
TEST_F(NotepadViews, HeaderFollowsRecordingPolishingAndReduceMotion) {
    // Opened paused, so every header widget starts in its paused form.
    showNotepad(false);
    EXPECT_EQ(text("statusWord"), "paused");
    EXPECT_EQ(child("status")->accessibleName(), "Quon Notepad paused");
    EXPECT_EQ(child("recordButton")->toolTip(), "Resume recording");
    EXPECT_EQ(child("recordButton")->property("symbolName").toString(), "play.circle.fill");
    EXPECT_EQ(child("mascot")->accessibleName(), "Quon resting");
    EXPECT_FALSE(shown("meter"));
    EXPECT_FALSE(shown("polishing"));

    child<QToolButton>("recordButton")->click();
    settle();
    EXPECT_TRUE(notepad->isRecording().get());
    EXPECT_EQ(text("statusWord"), "listening");
    EXPECT_EQ(child("recordButton")->accessibleName(), "Pause recording");
    EXPECT_EQ(child("mascot")->accessibleName(), "Quon taking notes");
    EXPECT_EQ(child("mascot")->property("pose").toString().toStdString(), assetName(QuonKind::notetakingTall));
    EXPECT_TRUE(shown("meter"));
    // Reduce motion hides the moving meter but keeps the status readable.
    reduceMotion.set(true);
    settle();
    EXPECT_FALSE(shown("meter"));
    EXPECT_TRUE(shown("status"));
    reduceMotion.set(false);

    // A rewrite running while paused: thinking, "polishing…", still "paused".
    child<QToolButton>("recordButton")->click();
    notepad->setDisplayedText("draft");
    settle();
    // The answer is held 2 s on the fake clock so the polishing state can be seen before
    // main.advance delivers it.
    http.answerOnce("POST", kClaudeUrl, [] {
        auto a = platform::FakeHttpAnswer::text(200, claudeAnswer("Draft."));
        a.delay = std::chrono::seconds(2);
        return a;
    }());
    chip("tone:email")->click();
    settle();
    EXPECT_TRUE(shown("polishing"));
    EXPECT_EQ(child("polishing")->accessibleName(), "Polishing transcript");
    EXPECT_EQ(child("mascot")->accessibleName(), "Quon thinking");
    EXPECT_EQ(text("statusWord"), "paused");
    // Advancing the fake clock releases the answer; the rewritten text replaces the editor's.
    main.advance(std::chrono::seconds(2));
    settle();
    EXPECT_FALSE(shown("polishing"));
    EXPECT_EQ(content().editor()->toPlainText(), "Draft.");
}

// The selector names the device the preference resolves to, falling back as the cases show.
TEST_F(NotepadViews, TheMicrophoneSelectorNamesTheDeviceInUse) {
    struct Case {
        std::optional<std::string> preferred;
        std::string name;
        bool bluetooth;
    };
    // No preference resolves to the default "builtin"; an unknown UID shows "System default"
    // rather than a device name.
    const Case cases[] = {
        {std::nullopt, "Built-in Microphone", false},
        {"bt", "AirPods Pro", true},
        {"unplugged-usb", "System default", false},
    };
    showNotepad();
    for (const auto& c : cases) {
        prefs.preferredInputDeviceUID.set(c.preferred);
        settle();
        EXPECT_EQ(content().micSelector()->fields().currentDeviceName, c.name);
        EXPECT_EQ(content().micSelector()->fields().currentIsBluetooth, c.bluetooth);
        EXPECT_EQ(content().micSelector()->fields().style, MicSelectorStyle::button);
    }
    // Choosing from the selector writes the preference and sets the auto-selected flag, as the
    // expectations require.
    content().micSelector()->fields().onSelect(std::string("bt"));
    EXPECT_EQ(prefs.preferredInputDeviceUID.get(), "bt");
    EXPECT_TRUE(prefs.hasAutoSelectedInputDevice.get());
}

// The editor and the coordinator show one text in both directions, and copy takes it as shown.
TEST_F(NotepadViews, TheEditorAndTheCoordinatorShareOneText) {
    showNotepad();
    EXPECT_TRUE(shown("placeholder"));
    EXPECT_FALSE(child("copyButton")->isEnabled());
    EXPECT_FALSE(child("saveButton")->isEnabled());
    say("hello world");
    settle();
    EXPECT_EQ(content().editor()->toPlainText(), "hello world");
    EXPECT_FALSE(shown("placeholder"));
    EXPECT_TRUE(child("copyButton")->isEnabled());

    // Typing goes into the coordinator as the user's edit; the words after the speaker's pause land after it.
    content().editor()->moveCursor(QTextCursor::End);
    content().editor()->insertPlainText("!");
    settle();
    EXPECT_EQ(notepad->displayedText().get(), "hello world!");
    // After pause() the next utterance is a new slot, joined after the user's edit with one blank.
    pause();
    say("again");
    settle();
    EXPECT_EQ(content().editor()->toPlainText(), "hello world! again");

    child<QPushButton>("copyButton")->click();
    EXPECT_EQ(pasteboard.string(), "hello world! again");
}

// Fault mended: a partial that rewrote the slot from its start (the
// recogniser revising "hello" to "world", then to "hello world") left the
// caret where the shorter text had ended, and what the user typed next landed
// inside the dictated words.
TEST_F(NotepadViews, TheCaretAtTheEndStaysAtTheEndWhilePartialsReviseTheSlot) {
    showNotepad();
    // Three partials rewrite one slot from its start; the caret at the end must follow the
    // longest, so the typed space and "x" land after it.
    for (const char* partial : {"hello", "world", "hello world"}) say(partial);
    settle();
    typeKey(Qt::Key_Space, " ");
    typeKey(Qt::Key_X, "x");
    EXPECT_EQ(notepad->displayedText().get(), "hello world x");

    // A caret the user put inside the text stays there.
    content().editor()->moveCursor(QTextCursor::Start);
    pause();
    for (const char* partial : {"more", "war", "more words"}) say(partial);
    settle();
    EXPECT_EQ(notepad->displayedText().get(), "hello world x more words");
    typeKey(Qt::Key_A, "a");
    EXPECT_EQ(notepad->displayedText().get(), "ahello world x more words");
}

// Typed after a partial while the word under way is still being said: the
// partial grows in front of the typing, and the caret stays in the typing,
// where the user left it.
TEST_F(NotepadViews, TheCaretStaysInWhatTheUserTypedWhileThePartialInFrontOfItGrows) {
    // Typing right after a partial still being said must keep its place after the growing words.
    showNotepad();
    say("this is a dic");
    settle();
    content().editor()->moveCursor(QTextCursor::End);
    for (auto [key, text] : {std::pair{Qt::Key_Space, " "}, {Qt::Key_ParenLeft, "("}, {Qt::Key_S, "s"},
                             {Qt::Key_I, "i"}, {Qt::Key_C, "c"}, {Qt::Key_ParenRight, ")"}})
        typeKey(key, text);
    // One step left puts the caret between "c" and ")", inside what the user typed.
    content().editor()->moveCursor(QTextCursor::Left);
    // The partial grows from "dic" to the full words in front of the typed " (sic)", and the caret
    // stays before ")".
    say("this is a dictation system");
    settle();
    EXPECT_EQ(content().editor()->toPlainText(), "this is a dictation system (sic)");
    typeKey(Qt::Key_Exclam, "!");
    EXPECT_EQ(notepad->displayedText().get(), "this is a dictation system (sic!)");
}

TEST_F(NotepadViews, ChipsFollowTheTextThePolishAndTheSuggestion) {
    // A per-app rule for the frontmost application marks "professional" as the suggested tone.
    PerAppRule rule;
    rule.bundleId = "org.gnome.Evolution";
    rule.appName = "Evolution";
    rule.toneID = "professional";
    prefs.perAppRules.set({rule});
    workspace.addApplication({.processIdentifier = 7, .bundleIdentifier = "org.gnome.Evolution"});
    workspace.setFrontmost(7);
    // A custom tone without a symbol is listed after the built-in ones and drawn with "tag".
    Tone custom{.id = "pirate", .displayName = "Pirate", .symbolName = std::nullopt, .systemPrompt = "Arr.",
                .isBuiltIn = false};
    prefs.customTones.set({custom});
    showNotepad();

    auto names = [&] {
        std::vector<std::string> out;
        for (auto* c : content().chips()) out.push_back(c->objectName().toStdString());
        return out;
    };
    EXPECT_EQ(names(), (std::vector<std::string>{"tone:email", "tone:casual", "tone:professional", "tone:concise",
                                                 "tone:slack", "tone:code-comment", "tone:pirate"}));
    // Chips are disabled while the text is empty and enabled once words arrive.
    for (auto* c : content().chips()) EXPECT_FALSE(c->isEnabled()) << "empty text";
    EXPECT_EQ(chip("tone:pirate")->symbolName(), "tag");
    EXPECT_TRUE(chip("tone:professional")->isSuggested());
    EXPECT_EQ(chip("tone:professional")->accessibleDescription(), "Suggested for this app");
    EXPECT_EQ(chip("tone:professional")->look().borderWidth, 1.5);
    EXPECT_FALSE(chip("tone:email")->isSuggested());
    EXPECT_EQ(chip("tone:email")->accessibleName(), "Apply tone: Email");

    say("some words");
    settle();
    for (auto* c : content().chips()) EXPECT_TRUE(c->isEnabled());

    child<QPushButton>("agentsSegment")->click();
    settle();
    EXPECT_EQ(content().rewriteKind(), NotepadContent::RewriteKind::agent);
    EXPECT_EQ(text("rewriteHint"), "Click an agent to transform the whole text");
    EXPECT_EQ(names(), (std::vector<std::string>{"agent:summarize", "agent:bulleted-list", "agent:expand",
                                                 "agent:action-items"}));
    EXPECT_EQ(chip("agent:summarize")->toolTip(), "Compress to a single paragraph that captures the main points.");
    // An agent chip built without a symbol falls back to "wand.and.stars".
    EXPECT_EQ(RewriteChip(AgentCommand{.id = "x", .displayName = "X"}, {}).symbolName(), "wand.and.stars");

    // Closing and opening again keeps the chosen row.
    hud->window()->close();
    showNotepad();
    EXPECT_EQ(content().rewriteKind(), NotepadContent::RewriteKind::agent);

    // A screen reader toggles a segment instead of clicking it; toggling the
    // chosen one leaves it chosen.
    auto toggle = [&](const char* name) {
        QAccessibleInterface* segment = QAccessible::queryAccessibleInterface(child<QPushButton>(name));
        ASSERT_TRUE(segment && segment->actionInterface());
        EXPECT_TRUE(segment->actionInterface()->actionNames().contains(QAccessibleActionInterface::toggleAction()));
        segment->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
        settle();
    };
    auto shownKind = [&] {
        return std::tuple{std::string(rawValue(content().rewriteKind())), text("rewriteHint").toStdString(),
                          child<QPushButton>("tonesSegment")->isChecked(),
                          child<QPushButton>("agentsSegment")->isChecked()};
    };
    const auto tonesShown = std::tuple{std::string("tone"), std::string("Click a tone to rewrite the whole text"), true, false};
    toggle("tonesSegment");
    EXPECT_EQ(shownKind(), tonesShown);
    EXPECT_EQ(names().front(), "tone:email");
    // Toggling the segment already chosen leaves tones chosen, with the same hint and check
    // states.
    toggle("tonesSegment");
    EXPECT_EQ(shownKind(), tonesShown);
    toggle("agentsSegment");
    EXPECT_EQ(content().rewriteKind(), NotepadContent::RewriteKind::agent);
    EXPECT_EQ(names().front(), "agent:summarize");

    // Raw values round-trip; the lookup matches case exactly, so "Agent" is rejected.
    EXPECT_EQ(rawValue(NotepadContent::RewriteKind::tone), "tone");
    EXPECT_EQ(rewriteKindFromRawValue("agent"), NotepadContent::RewriteKind::agent);
    EXPECT_EQ(rewriteKindFromRawValue("Agent"), std::nullopt);
}

// Choosing a cloud model asks through an alert; declining leaves the preference and the check mark
// as they were.
TEST_F(NotepadViews, TheModelMenuAsksBeforeACloudModel) {
    prefs.cleanUpModel.set(CleanUpModel::sonnet46);
    showNotepad();
    auto* button = child<QToolButton>("modelMenu");
    EXPECT_EQ(button->text(), "Powered by Claude Sonnet 4.6 · cloud");
    EXPECT_EQ(button->property("symbolName").toString(), "lock.open.fill");
    EXPECT_EQ(button->toolTip(), "Quon Notepad text is sent to Anthropic. Click for details.");
    EXPECT_EQ(button->accessibleName(), "Select cleanup model. Current: Claude Sonnet 4.6");
    auto action = [&](const char* name) { return content().modelMenu()->findChild<QAction*>(QLatin1String(name)); };
    // The on-device choice stays disabled while onDeviceAvailable is false.
    EXPECT_FALSE(action("apple-intelligence")->isEnabled());
    EXPECT_TRUE(action("claude-sonnet-4-6")->isChecked());

    // The fake alert answers with its second button: declined, so nothing changes and one alert
    // has been shown.
    alerts.answerNext(1);  // declined
    action("claude-opus-4-7")->trigger();
    settle();
    EXPECT_EQ(prefs.cleanUpModel.get(), CleanUpModel::sonnet46);
    EXPECT_TRUE(action("claude-sonnet-4-6")->isChecked());
    EXPECT_EQ(alerts.shown().size(), 1u);

    alerts.answerNext(0);  // accepted
    action("claude-opus-4-7")->trigger();
    settle();
    EXPECT_EQ(prefs.cleanUpModel.get(), CleanUpModel::opus47);
    EXPECT_EQ(button->text(), "Powered by Claude Opus 4.7 · cloud");
    action("claude-sonnet-4-6")->trigger();  // chosen in the settings before: asked once here
    action("claude-opus-4-7")->trigger();
    action("claude-sonnet-4-6")->trigger();
    settle();
    EXPECT_EQ(alerts.shown().size(), 3u);  // each acknowledged once, never asked again
    EXPECT_EQ(prefs.cleanUpModel.get(), CleanUpModel::sonnet46);

    // The fixture's lambda reads this flag live, so the on-device action becomes enabled on the
    // next settle.
    onDeviceAvailable = true;
    prefs.cleanUpModel.set(CleanUpModel::appleIntelligence);
    settle();
    EXPECT_EQ(button->text(), "Powered by Apple Intelligence · on-device");
    EXPECT_EQ(button->property("symbolName").toString(), "cpu");
    EXPECT_EQ(button->toolTip(), "Generation runs entirely on your computer.");
    EXPECT_TRUE(action("apple-intelligence")->isEnabled());
}

// The first save shows an explainer; dismissing it saves nothing, and allowing it saves and
// announces the outcome.
TEST_F(NotepadViews, TheFirstSaveExplainsThenSavesAndAnnouncesTheOutcome) {
    showNotepad(false);
    notepad->setDisplayedText("a note");
    settle();
    content().saveToNotes();
    settle();
    ASSERT_TRUE(content().explainer()->isVisible());
    // Escape dismisses the explainer: the save state stays idle and no script is run.
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(content().explainer(), &escape);
    settle();
    EXPECT_FALSE(content().explainer()->isVisible());
    EXPECT_EQ(notepad->saveState().get(), SaveState::idle());
    EXPECT_TRUE(notes.scripts().empty());

    child<QPushButton>("saveButton")->click();
    settle();
    ASSERT_TRUE(content().explainer()->isVisible());
    // Read as drawn: the ampersand is a character of the label, not a mnemonic mark.
    for (auto [name, label] : {std::pair{"allowButton", "Allow & save"}, std::pair{"notNowButton", "Not now"}})
        EXPECT_EQ(QAccessible::queryAccessibleInterface(findNamed<QPushButton>(content().explainer(), name))
                      ->text(QAccessible::Name)
                      .toStdString(),
                  label);
    // Allowing saves at once and sets the key, so later saves skip the explanation.
    findNamed<QPushButton>(content().explainer(), "allowButton")->click();
    settle();
    EXPECT_FALSE(content().explainer()->isVisible());
    ASSERT_EQ(notes.scripts().size(), 1u);
    EXPECT_TRUE(shown("saved"));
    EXPECT_FALSE(shown("saveButton"));
    EXPECT_EQ(child("saved")->toolTip(), "Saved in Documents → Parlowen folder");
    EXPECT_EQ(announcer.announcements().back().text, "Saved to Documents → Parlowen");
    // After 2.5 s on the fake clock the saved indicator gives way to the save button again.
    main.advance(std::chrono::milliseconds(2500));
    settle();
    EXPECT_TRUE(shown("saveButton"));

    // The key is set now: the next save goes straight on, and its failure shows.
    notes.answerNext(platform::NotesScriptOutcome::failed({5, "Input/output error"}));
    // The failure's message text is shown in the tooltip and announced word for word.
    child<QPushButton>("saveButton")->click();
    settle();
    EXPECT_FALSE(content().explainer()->isVisible());
    EXPECT_TRUE(shown("saveFailed"));
    const std::string failure = "Couldn't save the note in Documents → Parlowen: Input/output error";
    EXPECT_EQ(child("saveFailed")->toolTip().toStdString(), failure);
    EXPECT_EQ(announcer.announcements().back().text, failure);
}

// Saving writes a file into Documents → Parlowen: the window, the one-time
// explanation and every outcome say so, and none of them names a notes
// application or anything else this desktop does not have.
TEST_F(NotepadViews, SavingSaysItWritesAFileInDocumentsAndNamesNoOtherPlatform) {
    hardware.setDevices({{1, "builtin", "Built-in Microphone", AudioTransport::builtIn, 1, 0},
                         {2, "usb", "USB Headset", AudioTransport::usb, 1, 1}});
    catalog.refresh();
    showNotepad(false);
    notepad->setDisplayedText("a note");
    settle();
    // Collects every text from the window, the explainer, the outcomes and the announcements into
    // one list, checked once at the end.
    std::vector<std::string> texts = testsupport::shownTexts(hud->window());
    auto* save = child<QPushButton>("saveButton");
    EXPECT_EQ(save->text(), "Save to Documents");
    EXPECT_EQ(save->toolTip(), "Saves the note as a file in Documents → Parlowen");

    content().saveToNotes();
    settle();
    QWidget* explainer = content().explainer();
    ASSERT_TRUE(explainer->isVisible());
    EXPECT_EQ(explainer->windowTitle(), "Save to Documents?");
    EXPECT_EQ(findNamed<QLabel>(explainer, "title")->text(), "Save to Documents?");
    const auto explained = testsupport::shownTexts(explainer);
    EXPECT_NE(std::find(explained.begin(), explained.end(),
                        "Nothing asks for permission on this desktop: saves happen in the background — no other "
                        "program opens or takes the focus from Parlowen."),
              explained.end());
    texts.insert(texts.end(), explained.begin(), explained.end());
    // Allowed so the saved and failed outcomes both appear and add their texts.
    findNamed<QPushButton>(explainer, "allowButton")->click();
    settle();
    ASSERT_TRUE(shown("saved"));
    EXPECT_EQ(text("savedText"), "saved to Documents");
    main.advance(std::chrono::milliseconds(2500));
    settle();
    notes.answerNext(platform::NotesScriptOutcome::failed({28, "No space left on device"}));
    save->click();
    settle();
    ASSERT_TRUE(shown("saveFailed"));
    const auto outcomes = testsupport::shownTexts(hud->window());
    texts.insert(texts.end(), outcomes.begin(), outcomes.end());
    for (const auto& a : announcer.announcements()) texts.push_back(a.text);
    EXPECT_TRUE(testsupport::namesNothingOfAnotherPlatform(texts));
}

TEST_F(NotepadViews, ScreenshotsReadInEveryTheme) {
    prefs.cleanUpModel.set(CleanUpModel::sonnet46);
    showNotepad();
    say("hello from the Notepad, where spoken words and typing mix freely");
    // Thirty buffers of 1024 frames; (i * 7) % 10 steps through 0 to 9 in mixed order, so the
    // meter gets levels from 0 to 0.18.
    for (int i = 0; i < 30; ++i) microphone->deliver([&] {
            platform::PcmBuffer b(microphone->inputFormat(), 1024);
            for (std::uint32_t f = 0; f < 1024; ++f) b.setSample(0, f, 0.02f * static_cast<float>((i * 7) % 10));
            b.setFrameLength(1024);
            return b;
        }());
    main.advance(std::chrono::milliseconds(100));
    settle();
    // One screenshot per theme, each with the same named children passed to expectScreenshot.
    for (const Theme theme : allCases<Theme>()) {
        const std::string name(rawValue(theme));
        SCOPED_TRACE(name);
        prefs.selectedTheme.set(theme);
        settle();
        platform::ui::testing::expectScreenshot(
            hud->window(), kShots / ("notepad-" + name + ".png"),
            {"mascot", "status/statusWord", "micSelector", "recordButton", "meter", "editor", "tonesSegment",
             "agentsSegment", "rewriteHint", "modelMenu", "tone:email", "copyButton", "saveButton", "doneButton"});
    }
    // The empty, paused Notepad with its placeholder, and the explainer.
    notepad->stopRecording();
    // Stopped and emptied so the paused placeholder is shown for the last screenshots.
    notepad->setDisplayedText("");
    settle();
    platform::ui::testing::expectScreenshot(hud->window(), kShots / "notepad-empty.png",
                                            {"placeholder/placeholderText", "statusWord"});
    // Opened while the save key is still unset, so the explainer appears for its own screenshot.
    content().saveToNotes();
    settle();
    platform::ui::testing::expectScreenshot(content().explainer(), kShots / "notepad-explainer.png",
                                            {"allowButton", "notNowButton", "title"});
}

}  // namespace
}  // namespace parlowen
