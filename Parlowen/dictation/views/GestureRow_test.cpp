/*
 * Drives a GestureRow in a themed window with scripted input instead of a real desktop. RowWindow
 * builds the row over an Observable<Gesture> store, with a HotkeyManager on a FakeKeyEventSource
 * and a ManualExecutor, and gives short accessors for the named children the tests look up. Keys
 * are synthesised as QKeyEvents carrying X11 keysyms and sent to the focused widget. Each test
 * clicks the idle pill or the manual-entry disclosure, then checks the field's model, the store,
 * the manager's recording mode and screenshots limited to the listed child names. Desktop reports
 * only take effect once main.runUntilIdle() runs the queued work.
 */
#include "Parlowen/dictation/views/GestureRow.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

#include "Parlowen/dictation/HotkeyManager.h"
#include "Parlowen/services/look/ThemePalette.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/ui/Buttons.h"
#include "platform/ui/Finders.h"
#include "platform/ui/MenuPicker.h"
#include "platform/ui/testing/ScreenshotDir.h"
#include "platform/ui/testing/ScreenshotFixture.h"
#include "platform/ui/Surfaces.h"
#include "platform/keyevents/testing/FakeKeyEventSource.h"

// Xlib's keysyms last (macros only).
#include <X11/keysym.h>

namespace parlowen {
namespace {

using platform::ui::findNamed;

using testsupport::kShots;
// The row starts on kCmdShiftD, and the other two are the gestures it must not collide with; the
// manager registers only kCmdShiftD's combo.
const Gesture kCmdShiftD = Gesture::combo(2, ModifierFlags::command | ModifierFlags::shift);
const Gesture kCtrlShiftS = Gesture::combo(1, ModifierFlags::control | ModifierFlags::shift);
const Gesture kCmdShiftN = Gesture::combo(45, ModifierFlags::command | ModifierFlags::shift);

// A row on a themed window, bound to a stored gesture, with the hotkey
// manager running on the scripted key source.
struct RowWindow {
    // Declaration order is construction order: main and source exist before the manager built on
    // them, and window, which owns the row through its layout, is destroyed before the manager.
    platform::ManualExecutor main;
    platform::FakeKeyEventSource source;
    HotkeyManager manager{source, main, {}, {*kCmdShiftD.keyCombo()}};
    // The bound setting; tests read it to see what the row wrote and write it to change the
    // gesture behind the row's back.
    platform::Observable<Gesture> store{kCmdShiftD};
    platform::ui::ThemedBackground window;
    GestureRow* row;

    // The manager is started before the row is built, so the recording-mode checks in the tests
    // see a running manager being paused and resumed; settle() lets layout and show events run
    // before anything is inspected.
    explicit RowWindow(const ThemePalette& palette = hearthPalette()) {
        EXPECT_TRUE(manager.start());
        setThemePalette(&window, palette);
        window.resize(560, 300);
        auto* box = new QVBoxLayout(&window);
        box->setContentsMargins(20, 16, 20, 16);
        row = new GestureRow("waveform", QStringLiteral("Dictation"),
                             QStringLiteral("Hold or press to dictate into any app"), store,
                             {kCtrlShiftS, kCmdShiftN}, &manager);
        box->addWidget(row);
        box->addStretch(1);
        window.show();
        platform::ui::testing::settle();
    }
    // Stops the manager in the body, before the members it was built on are destroyed in reverse
    // order.
    ~RowWindow() { manager.stop(); }

    QString pillText() { return findNamed<QLabel>(&window, "gestureName")->text(); }
    QString prompt() { return findNamed<QLabel>(&window, "prompt")->text(); }
    // The qualified path picks the recorder's error label; the manual entry has its own child
    // named "error".
    QLabel* error() { return findNamed<QLabel>(&window, "gestureField/error"); }
    // The recording pill's visibility is how the tests tell the recording state as the user sees
    // it.
    bool recordingShown() { return findNamed<QWidget>(&window, "recordingPill")->isVisible(); }
    void clickPill() {
        // click() emits the button's signals without a mouse event; settle() then lets the
        // resulting show and hide changes land.
        findNamed<QAbstractButton>(&window, "idlePill")->click();
        platform::ui::testing::settle();
    }
    // A key as the X11 platform delivers it to whatever has the focus in the window.
    void key(QEvent::Type type, std::uint32_t keysym, Qt::KeyboardModifiers mods = {}, const QString& text = {}) {
        // Falls back to the window when nothing has focus, so the event always has a receiver.
        QWidget* target = window.focusWidget() ? window.focusWidget() : &window;
        // Key_unknown, a zero scan code and zero native modifiers leave the keysym in
        // nativeVirtualKey and the Qt modifier flags as the only description of the key.
        QKeyEvent e(type, Qt::Key_unknown, mods, 0, keysym, 0, text);
        QApplication::sendEvent(target, &e);
    }
};

// Where the desktop owns the global keys, the row shows what the desktop
// bound once the desktop reports it, and follows later reports.
TEST(GestureRow, ShowsTheDesktopsTriggerWhenItReportsOne) {
    RowWindow w;
    auto* note = findNamed<QLabel>(&w.window, "gestureField/desktopNote");
    EXPECT_FALSE(note->isVisible());  // an X11 session: nothing to say
    // From here the source acts as a session where the desktop binds the keys; each report pairs
    // an identifier with the trigger text the desktop chose.
    w.source.setDesktopOwnsBindings(true);
    w.source.reportDesktopTriggers({{"combo-2-1179648", "Ctrl+Alt+D"}});
    // Runs the work the report queued on the manual executor before the note is checked.
    w.main.runUntilIdle();
    platform::ui::testing::settle();
    EXPECT_TRUE(note->isVisible());
    EXPECT_EQ(note->text(), QStringLiteral("Your desktop runs this with Ctrl+Alt+D."));
    // Meta+Shift+D matches the stored Super+Shift+D, so the note is hidden rather than updated.
    w.source.reportDesktopTriggers({{"combo-2-1179648", "Meta+Shift+D"}});
    w.main.runUntilIdle();
    platform::ui::testing::settle();
    EXPECT_FALSE(note->isVisible());  // bound as asked
}

TEST(GestureRow, RecordsFromTheWindowsKeysWhileTheHotkeyManagerIsPaused) {
    RowWindow w;
    // The stored combo is shown with Super for the command flag and the verb Tap.
    EXPECT_EQ(w.pillText(), "Tap Super+Shift+D");
    auto* idle = findNamed<QAbstractButton>(&w.window, "idlePill");
    EXPECT_EQ(idle->toolTip(), "Click to record a new shortcut.");
    EXPECT_EQ(idle->accessibleName(),
              "Current shortcut: Tap Super+Shift+D. Click to record a new one, or use the manual entry option below.");
    EXPECT_EQ(findNamed<QLabel>(&w.window, "subtitle")->text(), "Hold or press to dictate into any app");
    platform::ui::testing::expectScreenshot(&w.window, kShots / "gesture-row-idle.png",
                                            {"icon", "title", "subtitle", "idlePill", "gestureName", "pencil",
                                             "manualEntryDisclosure"});

    // Clicking the pill starts recording and puts the manager into recording mode, so it stands
    // aside while keys are taken by the window.
    w.clickPill();
    EXPECT_TRUE(w.recordingShown());
    EXPECT_TRUE(w.manager.recordingMode());
    EXPECT_EQ(w.prompt(), "Press a key…");
    auto* cancel = findNamed<QAbstractButton>(&w.window, "cancelRecording");
    EXPECT_EQ(cancel->toolTip(), "Cancel (esc)");
    EXPECT_EQ(cancel->accessibleName(), "Cancel recording shortcut");

    w.key(QEvent::KeyPress, XK_Super_L);
    // Modifiers accumulate in the prompt: after Super and then Shift (with Meta already held) it
    // ends in an ellipsis, waiting for the primary key.
    w.key(QEvent::KeyPress, XK_Shift_L, Qt::MetaModifier);
    EXPECT_EQ(w.prompt(), "Super+Shift+…");
    platform::ui::testing::expectScreenshot(&w.window, kShots / "gesture-row-recording.png",
                                            {"recordingPill", "prompt", "cancelRecording"});
    // A non-modifier key with modifiers held completes the combo: it is written to the store at
    // once, the pill returns to idle and the manager leaves recording mode.
    w.key(QEvent::KeyPress, XK_K, Qt::MetaModifier | Qt::ShiftModifier, "K");
    platform::ui::testing::settle();
    EXPECT_EQ(w.store.get(), Gesture::combo(40, ModifierFlags::command | ModifierFlags::shift));
    EXPECT_EQ(w.pillText(), "Tap Super+Shift+K");
    EXPECT_FALSE(w.recordingShown());
    EXPECT_FALSE(w.manager.recordingMode());

    // Keys reach the window's controls again: the releases are not taken.
    w.key(QEvent::KeyRelease, XK_Shift_L);
    w.key(QEvent::KeyRelease, XK_Super_L);
    EXPECT_EQ(w.store.get(), Gesture::combo(40, ModifierFlags::command | ModifierFlags::shift));
}

TEST(GestureRow, RefusalsShowTheirMessageUnderThePillUntilTheNextClick) {
    RowWindow w(duskPalette());
    w.clickPill();
    // Control+Shift+S equals kCtrlShiftS, one of the other gestures, so it is refused: recording
    // stops, the message shows under the pill and the store keeps kCmdShiftD.
    w.key(QEvent::KeyPress, XK_Control_L);
    w.key(QEvent::KeyPress, XK_Shift_L, Qt::ControlModifier);
    w.key(QEvent::KeyPress, XK_s, Qt::ControlModifier | Qt::ShiftModifier, "S");
    platform::ui::testing::settle();
    EXPECT_EQ(w.error()->text(), "Already used by another Parlowen shortcut.");
    EXPECT_TRUE(w.error()->isVisible());
    EXPECT_FALSE(w.recordingShown());
    EXPECT_EQ(w.store.get(), kCmdShiftD);
    platform::ui::testing::expectScreenshot(&w.window, kShots / "gesture-row-error-dusk.png",
                                            {"idlePill", "gestureField/error"});

    // Shift alone keeps recording with its message; Escape then cancels and keeps it.
    w.clickPill();
    EXPECT_FALSE(w.error()->isVisible());
    w.key(QEvent::KeyRelease, XK_s);  // leftovers of the last press change nothing
    w.key(QEvent::KeyRelease, XK_Shift_L);
    w.key(QEvent::KeyRelease, XK_Control_L);
    // Right Shift pressed and released alone gives the shift-only message while the recording pill
    // stays up.
    w.key(QEvent::KeyPress, XK_Shift_R);
    w.key(QEvent::KeyRelease, XK_Shift_R);
    platform::ui::testing::settle();
    EXPECT_EQ(w.error()->text().toStdString(), GestureFieldModel::kShiftOnlyMessage);
    EXPECT_TRUE(w.recordingShown());
    // Escape ends the recording without writing, and the shift-only message stays visible under
    // the idle pill.
    w.key(QEvent::KeyPress, XK_Escape);
    platform::ui::testing::settle();
    EXPECT_FALSE(w.recordingShown());
    EXPECT_TRUE(w.error()->isVisible());
    EXPECT_EQ(w.store.get(), kCmdShiftD);
}

TEST(GestureRow, LeavingTheScreenMidRecordingResumesTheManagerAndKeepsTheGesture) {
    RowWindow w;
    w.clickPill();
    // A modifier is held down, so the recording is mid-gesture when the row is hidden.
    w.key(QEvent::KeyPress, XK_Alt_R);
    ASSERT_TRUE(w.manager.recordingMode());
    // Hiding ends the recording and takes the manager out of recording mode without writing to the
    // store.
    w.row->hide();  // another tab of the window
    EXPECT_FALSE(w.manager.recordingMode());
    EXPECT_FALSE(w.row->field()->model().isRecording());
    EXPECT_EQ(w.store.get(), kCmdShiftD);
    // Showing the row again does not resume the recording.
    w.row->show();
    platform::ui::testing::settle();
    EXPECT_FALSE(w.recordingShown());
    // The cancel button ends a recording the same way.
    w.clickPill();
    findNamed<QAbstractButton>(&w.window, "cancelRecording")->click();
    EXPECT_FALSE(w.manager.recordingMode());
    EXPECT_FALSE(w.recordingShown());
}

TEST(GestureRow, TheManualEntryLoadsWhenItOpensAndSavesThroughValidation) {
    RowWindow w;
    auto* disclosure = findNamed<QToolButton>(&w.window, "manualEntryDisclosure");
    EXPECT_EQ(disclosure->text(), "Can't record? Enter shortcut manually");
    EXPECT_EQ(disclosure->accessibleDescription().toStdString(), GestureRow::kDisclosureHint);
    EXPECT_FALSE(findNamed<QWidget>(&w.window, "manualEntry")->isVisible());
    // Opening the disclosure shows the form, which loads from the stored kCmdShiftD: combo mode,
    // command and shift checked, primary key D.
    disclosure->click();
    platform::ui::testing::settle();
    ASSERT_TRUE(findNamed<QWidget>(&w.window, "manualEntry")->isVisible());
    auto* command = findNamed<QCheckBox>(&w.window, "command");
    auto* shift = findNamed<QCheckBox>(&w.window, "shift");
    auto* key = findNamed<platform::ui::MenuPicker>(&w.window, "primaryKey");
    auto* save = findNamed<platform::ui::PushButton>(&w.window, "save");
    EXPECT_TRUE(findNamed<QAbstractButton>(&w.window, "comboMode")->isChecked());
    EXPECT_TRUE(command->isChecked() && shift->isChecked());
    EXPECT_FALSE(findNamed<QCheckBox>(&w.window, "option")->isChecked());
    EXPECT_EQ(key->currentText(), "D");
    EXPECT_EQ(save->accessibleDescription(), "Save the shortcut you've built above.");
    EXPECT_EQ(key->accessibleName(), "Primary key for the combo");
    platform::ui::testing::expectScreenshot(&w.window, kShots / "gesture-row-manual-entry.png",
                                            {"shortcutStyle", "comboMode", "holdMode", "modifiersHeading", "command",
                                             "option", "control", "shift", "primaryKey", "comboNote", "save"});

    // Only Shift: nothing to save.
    command->click();
    EXPECT_FALSE(save->isEnabled());
    EXPECT_EQ(save->accessibleDescription(), "Pick the required pieces above first.");
    // ⌃ with F5: accepted here though the recorder cannot record it.
    shift->click();
    findNamed<QCheckBox>(&w.window, "control")->click();
    // choose() takes a menu entry index, not a key code; entry 44 is the one labelled F5, as the
    // next assertion checks.
    key->choose(44);  // F5
    ASSERT_EQ(key->currentText(), "F5");
    save->click();
    // Saving writes Control with the chosen key to the store, and the pill follows at once.
    EXPECT_EQ(w.store.get(), Gesture::combo(96, ModifierFlags::control));
    EXPECT_EQ(w.pillText(), "Tap Ctrl+F5");
    // ⌘ Space: reserved, shown in the form.
    findNamed<QCheckBox>(&w.window, "control")->click();
    command->click();
    // Entry 36 is the one labelled Space; with only command checked this builds Super+Space.
    key->choose(36);  // Space
    // The reserved combination is refused in the form's own error label and the store keeps the
    // previous gesture.
    save->click();
    EXPECT_EQ(findNamed<QLabel>(&w.window, "manualEntry/error")->text(), "Super+Space is reserved by the desktop.");
    EXPECT_EQ(w.store.get(), Gesture::combo(96, ModifierFlags::control));

    // The recorder changes the gesture while the form is open: the form
    // keeps what it shows until it opens again.
    w.store.set(Gesture::hold(Hotkey::rightOption));
    EXPECT_TRUE(findNamed<QAbstractButton>(&w.window, "comboMode")->isChecked());
    disclosure->click();
    disclosure->click();
    platform::ui::testing::settle();
    EXPECT_TRUE(findNamed<QAbstractButton>(&w.window, "holdMode")->isChecked());
    EXPECT_TRUE(findNamed<QWidget>(&w.window, "holdSection")->isVisible());
    EXPECT_FALSE(findNamed<QWidget>(&w.window, "comboSection")->isVisible());
    EXPECT_EQ(findNamed<platform::ui::MenuPicker>(&w.window, "holdKey")->currentText(), "Right Alt");
    platform::ui::testing::expectScreenshot(&w.window, kShots / "gesture-row-manual-hold.png",
                                            {"holdMode", "holdKey", "holdNote", "save"});
}

}  // namespace
}  // namespace parlowen
