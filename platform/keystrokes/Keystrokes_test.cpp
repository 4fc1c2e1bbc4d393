#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <thread>

#include "platform/accessibility/TestTextWindow.h"
#include "platform/keystrokes/testing/FakeKeystrokePoster.h"
#include "platform/keystrokes/XTestKeystrokePoster.h"
#include "platform/testsupport/Services.h"
#include "platform/x11/X11Connection.h"

// Xlib last: its macros must not reach the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace platform;
using namespace std::chrono_literals;

namespace {

TEST(FakeKeystrokePoster, TheFrontmostApplicationWritesThePasteboardAsScripted) {
    struct Case {
        int writes;
        std::int64_t countMoves;
        std::optional<std::string> text;
    };
    for (const Case& c : {Case{0, 0, "before"}, Case{1, 1, "  selected  "}, Case{2, 2, "  selected  "}}) {
        FakePasteboard pb;
        pb.writeStringAsAnotherClient("before");
        FakeKeystrokePoster keys(pb);
        keys.selection = "  selected  ";
        keys.copyWrites = c.writes;
        const auto before = pb.changeCount();
        ASSERT_TRUE(keys.post(SyntheticChord::copy));
        EXPECT_EQ(pb.changeCount(), before + c.countMoves) << c.writes;
        EXPECT_EQ(pb.string(), c.text) << c.writes;
        EXPECT_EQ(keys.posted, std::vector<SyntheticChord>{SyntheticChord::copy});
    }
}

TEST(FakeKeystrokePoster, RecordsPastesAndFailures) {
    FakePasteboard pb;
    FakeKeystrokePoster keys(pb);
    pb.clearContents();
    pb.setString("dictated");
    pb.setData({}, pasteboard_type::concealed);
    ASSERT_TRUE(keys.post(SyntheticChord::paste));
    ASSERT_EQ(keys.pastes.size(), 1u);
    EXPECT_EQ(keys.pastes[0].text, "dictated");
    EXPECT_EQ(keys.pastes[0].types,
              (std::vector<std::string>{std::string(pasteboard_type::plainText), std::string(pasteboard_type::concealed)}));

    keys.failure = keystrokeError(KeystrokeErrorCode::cannotBuildEvent, "no key");
    const auto count = pb.changeCount();
    auto r = keys.post(SyntheticChord::copy);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, static_cast<int>(KeystrokeErrorCode::cannotBuildEvent));
    EXPECT_EQ(keys.posted.size(), 1u);
    EXPECT_EQ(keys.attempts.size(), 2u);
    EXPECT_EQ(pb.changeCount(), count);
}

TEST(XTestKeystrokePoster, WithoutADisplayThereIsNoEventSource) {
    XTestKeystrokePoster keys(Environment{});
    auto r = keys.post(SyntheticChord::paste);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, static_cast<int>(KeystrokeErrorCode::noEventSource));
}

TEST(XTestKeystrokePoster, HeldModifiersAreReleasedAroundTheChordAndPressedAgain) {
    using T = KeyTransition;
    EXPECT_EQ(XTestKeystrokePoster::chordEvents({}, {37, 54}),
              (std::vector<T>{{37, true}, {54, true}, {54, false}, {37, false}}));
    // Shift (50) and Alt (64) held; a terminal's chord with Shift of its own.
    EXPECT_EQ(XTestKeystrokePoster::chordEvents({50, 64}, {37, 50, 55}),
              (std::vector<T>{{50, false}, {64, false}, {37, true}, {50, true}, {55, true}, {55, false}, {50, false},
                              {37, false}, {50, true}, {64, true}}));
}

// A window of the test's own on the display, with the keyboard focus: the
// key events it gets, each as the server stamped it.
class KeyWindow {
public:
    struct Key {
        unsigned keycode;
        bool press;
        unsigned long time;  // server milliseconds
        unsigned state;      // the modifiers down as the key came
    };

    explicit KeyWindow(const testsupport::WindowManager& wm) {
        display_ = XOpenDisplay(wm.display().displayName().c_str());
        if (!display_) return;
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 300, 200, 0, 0, 0);
        XSelectInput(display_, window_, KeyPressMask | KeyReleaseMask | FocusChangeMask);
        XMapWindow(display_, window_);
        XSync(display_, False);
        focused_ = wm.run({"xdotool", "windowactivate", "--sync", std::to_string(window_)}).ok() &&
                   testsupport::waitUntil([&] { return read(), hasFocus_; }, 30s);
    }
    ~KeyWindow() {
        if (display_) XCloseDisplay(display_);
    }
    bool focused() const { return focused_; }
    KeyCode code(const char* keysym) const { return XKeysymToKeycode(display_, XStringToKeysym(keysym)); }
    Display* display() const { return display_; }

    // The key events so far, once there are `count` (or after a while).
    std::vector<Key> keys(std::size_t count) {
        testsupport::waitUntil([&] { return read(), keys_.size() >= count; }, 10s);
        return std::exchange(keys_, {});
    }

private:
    void read() {
        while (XPending(display_) > 0) {
            XEvent e;
            XNextEvent(display_, &e);
            if (e.type == FocusIn) hasFocus_ = true;
            if (e.type == KeyPress || e.type == KeyRelease)
                keys_.push_back({e.xkey.keycode, e.type == KeyPress, e.xkey.time, e.xkey.state});
        }
    }
    Display* display_ = nullptr;
    Window window_ = 0;
    bool hasFocus_ = false;
    bool focused_ = false;
    std::vector<Key> keys_;
};

// The delivery of a chord once its own key is out (bounded).
bool sentWithin(const std::shared_ptr<ChordDelivery>& delivery, std::chrono::milliseconds bound) {
    return testsupport::waitUntil([&] { return delivery->state() == ChordDelivery::State::sent; }, bound);
}

// Whether `keycode` is down on the server now.
bool isDown(Display* d, unsigned keycode) {
    char keymap[32] = {};
    XQueryKeymap(d, keymap);
    return keymap[keycode / 8] & (1 << (keycode % 8));
}

// What the focused program gets of each chord: its modifiers down, its own
// key down, then every key up, each once; the Paste key alone, with no
// modifier. The delivery says when the own key went.
TEST(XTestKeystrokePoster, EachChordReachesTheFocusedWindowWhole) {
    testsupport::WindowManager wm;
    PARLOWEN_REQUIRE_OR_SKIP(wm.start());
    KeyWindow window(wm);
    ASSERT_TRUE(window.focused()) << "the test's window did not get the keyboard focus";
    struct Case {
        SyntheticChord chord;
        std::vector<const char*> keys;  // modifiers first, the chord's own key last
    };
    XTestKeystrokePoster poster(wm.environment());
    for (const Case& c : {Case{SyntheticChord::paste, {"Control_L", "v"}},
                          Case{SyntheticChord::terminalPaste, {"Control_L", "Shift_L", "v"}},
                          Case{SyntheticChord::clipboardShiftInsert, {"Shift_L", "Insert"}},
                          Case{SyntheticChord::copy, {"Control_L", "c"}},
                          Case{SyntheticChord::pasteKey, {"XF86Paste"}}}) {
        SCOPED_TRACE(chordName(c.chord));
        auto posted = poster.post(c.chord);
        ASSERT_TRUE(posted) << posted.error().description;
        ASSERT_TRUE(sentWithin(*posted, 10s));
        const auto got = window.keys(2 * c.keys.size());
        ASSERT_EQ(got.size(), 2 * c.keys.size());
        const std::size_t own = c.keys.size() - 1;
        for (std::size_t i = 0; i < c.keys.size(); ++i) {
            EXPECT_EQ(got[i].keycode, window.code(c.keys[i])) << "down " << i;
            EXPECT_TRUE(got[i].press) << i;
            EXPECT_EQ(got[c.keys.size() + i].keycode, window.code(c.keys[own - i])) << "up " << i;
            EXPECT_FALSE(got[c.keys.size() + i].press) << i;
        }
        if (c.chord == SyntheticChord::pasteKey) {
            EXPECT_EQ(got[0].state, 0u) << "the Paste key came with modifiers";
        }
    }

    // Two chords posted one right after the other: the second begins once
    // the first has ended, so no key goes down outside its own chord.
    ASSERT_TRUE(poster.post(SyntheticChord::paste));
    ASSERT_TRUE(poster.post(SyntheticChord::copy));
    const unsigned control = window.code("Control_L"), v = window.code("v"), c = window.code("c");
    std::vector<std::pair<unsigned, bool>> got;
    for (const auto& key : window.keys(8)) got.emplace_back(key.keycode, key.press);
    EXPECT_EQ(got, (std::vector<std::pair<unsigned, bool>>{{control, true}, {v, true}, {v, false}, {control, false},
                                                          {control, true}, {c, true}, {c, false}, {control, false}}));
}

// The dictation gesture is Super+Shift+D; its paste may begin while the
// user still holds Super and Shift, and they let go a moment later: here
// 60 ms after the post. The chord
// goes out once they have let go, so it is Ctrl+V alone, nothing of it or
// of theirs is held afterwards, and the next key they type arrives as typed.
TEST(XTestKeystrokePoster, AUserLettingGoOfTheGesturesKeysMeanwhileLeavesNoKeyHeld) {
    testsupport::WindowManager wm;
    PARLOWEN_REQUIRE_OR_SKIP(wm.start());
    KeyWindow window(wm);
    ASSERT_TRUE(window.focused()) << "the test's window did not get the keyboard focus";
    auto user = X11Connection::open(wm.display().displayName());
    ASSERT_TRUE(user);
    Display* d = (*user)->display();
    const KeyCode super = XKeysymToKeycode(d, XK_Super_L), shift = XKeysymToKeycode(d, XK_Shift_L),
                  control = XKeysymToKeycode(d, XK_Control_L), v = XKeysymToKeycode(d, XK_v),
                  x = XKeysymToKeycode(d, XK_x);
    XTestKeystrokePoster poster(wm.environment());
    {
        XTestFakeKeyEvent(d, super, True, 0);
        XTestFakeKeyEvent(d, shift, True, 0);
        XSync(d, False);
        ASSERT_EQ(window.keys(2).size(), 2u);
        auto posted = poster.post(SyntheticChord::paste);
        ASSERT_TRUE(posted) << posted.error().description;
        std::this_thread::sleep_for(60ms);
        XTestFakeKeyEvent(d, shift, False, 0);
        XTestFakeKeyEvent(d, super, False, 0);
        XSync(d, False);
        ASSERT_TRUE(sentWithin(*posted, 10s));
        std::vector<std::pair<unsigned, bool>> got;
        for (const auto& key : window.keys(6)) got.emplace_back(key.keycode, key.press);
        EXPECT_EQ(got, (std::vector<std::pair<unsigned, bool>>{
                           {shift, false}, {super, false}, {control, true}, {v, true}, {v, false}, {control, false}}));
        for (KeyCode key : {super, shift, control})
            EXPECT_FALSE(isDown(d, key)) << XKeysymToString(XkbKeycodeToKeysym(d, key, 0, 0)) << " is left held";
        XTestFakeKeyEvent(d, x, True, 0);
        XTestFakeKeyEvent(d, x, False, 0);
        XSync(d, False);
        const auto typed = window.keys(2);
        ASSERT_FALSE(typed.empty());
        EXPECT_EQ(typed[0].keycode, x);
        EXPECT_EQ(typed[0].state, 0u) << "the user's x came with modifiers down";
    }
}

// The user holds the read-aloud gesture (Ctrl+Shift+S) past the second the
// copy waits: its keys are lifted around the chord and pressed again after
// it. The letter, held with them, repeats while held: it is let go of with
// them, before the chord, so no repeat can reach the window as a plain "s"
// while its modifiers are up (a loaded machine leaves tens of milliseconds
// there), and pressed again after the chord with them.
TEST(XTestKeystrokePoster, AHeldGesturesLetterIsLiftedWithItsModifiersAroundTheChord) {
    testsupport::WindowManager wm;
    PARLOWEN_REQUIRE_OR_SKIP(wm.start());
    KeyWindow window(wm);
    ASSERT_TRUE(window.focused()) << "the test's window did not get the keyboard focus";
    auto user = X11Connection::open(wm.display().displayName());
    ASSERT_TRUE(user);
    Display* d = (*user)->display();
    // No repeats in this test: the order of the keys is what it looks at.
    XkbSetAutoRepeatRate(d, XkbUseCoreKbd, 60000, 1000);
    const KeyCode control = XKeysymToKeycode(d, XK_Control_L), shift = XKeysymToKeycode(d, XK_Shift_L),
                  s = XKeysymToKeycode(d, XK_s), c = XKeysymToKeycode(d, XK_c);
    for (KeyCode key : {control, shift, s}) XTestFakeKeyEvent(d, key, True, 0);
    XSync(d, False);
    ASSERT_EQ(window.keys(3).size(), 3u);
    XTestKeystrokePoster poster(wm.environment());
    auto posted = poster.post(SyntheticChord::copy);
    ASSERT_TRUE(posted) << posted.error().description;
    ASSERT_TRUE(sentWithin(*posted, 10s));
    std::vector<std::pair<unsigned, bool>> got;
    for (const auto& key : window.keys(10)) got.emplace_back(key.keycode, key.press);
    const auto at = [&](std::pair<unsigned, bool> key) {
        return std::find(got.begin(), got.end(), key) - got.begin();
    };
    ASSERT_LT(at({c, true}), static_cast<long>(got.size())) << "the window did not get the copy";
    EXPECT_LT(at({s, false}), at({c, true})) << "the held s was not let go of before the chord";
    for (KeyCode key : {control, shift, s})
        EXPECT_TRUE(std::find(got.begin() + at({c, true}), got.end(), std::pair<unsigned, bool>{key, true}) != got.end())
            << XKeysymToString(XkbKeycodeToKeysym(d, key, 0, 0)) << " was not pressed again after the chord";
    for (KeyCode key : {s, shift, control}) XTestFakeKeyEvent(d, key, False, 0);
    XkbSetAutoRepeatRate(d, XkbUseCoreKbd, 660, 40);
    XSync(d, False);
}

// A chord its caller gave up on before its own key went out (the user held
// the gesture's keys, and the words went elsewhere meanwhile) sends nothing
// afterwards, once the user has let go either.
TEST(XTestKeystrokePoster, AChordGivenUpOnNeverSendsItsOwnKey) {
    testsupport::WindowManager wm;
    PARLOWEN_REQUIRE_OR_SKIP(wm.start());
    KeyWindow window(wm);
    ASSERT_TRUE(window.focused()) << "the test's window did not get the keyboard focus";
    auto user = X11Connection::open(wm.display().displayName());
    ASSERT_TRUE(user);
    Display* d = (*user)->display();
    const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
    XTestFakeKeyEvent(d, shift, True, 0);
    XSync(d, False);
    ASSERT_EQ(window.keys(1).size(), 1u);
    XTestKeystrokePoster poster(wm.environment());
    auto posted = poster.post(SyntheticChord::paste);
    ASSERT_TRUE(posted);
    EXPECT_TRUE((*posted)->abandon());
    XTestFakeKeyEvent(d, shift, False, 0);
    XSync(d, False);
    // The next chord follows the one given up on: once its keys are in,
    // nothing of that one can come.
    ASSERT_TRUE(poster.post(SyntheticChord::copy));
    const unsigned v = window.code("v"), c = window.code("c"), control = window.code("Control_L");
    std::vector<std::pair<unsigned, bool>> got;
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            for (const auto& key : window.keys(1)) got.emplace_back(key.keycode, key.press);
            return std::count(got.begin(), got.end(), std::pair<unsigned, bool>{c, false}) == 1 &&
                   got.back() == std::pair<unsigned, bool>{control, false};
        },
        10s));
    EXPECT_EQ(std::count_if(got.begin(), got.end(), [&](const auto& k) { return k.first == v; }), 0)
        << "the own key of the chord given up on went out";
    EXPECT_EQ((*posted)->state(), ChordDelivery::State::abandoned);
    EXPECT_FALSE(isDown(window.display(), control));
}

// The clipboard's text as another program reads it, once it equals `expected`
// (the owner answers through the server; xclip is the reader).
std::string clipboardOnceItIs(const testsupport::ServiceFixture& fixture, const std::string& expected) {
    std::string text;
    testsupport::waitUntil(
        [&] {
            text = fixture.run({"xclip", "-selection", "clipboard", "-o"}).out;
            return text == expected;
        },
        30s);
    return text;
}

// A real Qt window on a private display: Ctrl+V and Shift+Insert paste what
// another program put on the clipboard, and Ctrl+C puts the window's
// selection there.
TEST(XTestKeystrokePoster, PastesIntoAndCopiesFromAFocusedLineEdit) {
    testsupport::WindowManager wm;
    PARLOWEN_REQUIRE_OR_SKIP(wm.start());
    auto window = testsupport::openFocusedTestTextWindow(wm, "window");
    ASSERT_TRUE(window) << window.error().description;

    auto put = testsupport::xclipWriteAndConfirm("from the clipboard", wm.environment());
    ASSERT_TRUE(put.ok()) << put.describe();
    XTestKeystrokePoster keys(wm.environment());
    ASSERT_TRUE(keys.post(SyntheticChord::paste));
    ASSERT_TRUE(window->waitForLine("line=from the clipboard", 30s)) << window->process.output();

    // Select the whole line; copy once the window says it is selected. The
    // clipboard holds other text first, so the copy is seen to land before
    // the clipboard is written again (the chord's keys may still be on their
    // way when post() returns).
    ASSERT_TRUE(wm.run({"xdotool", "key", "--clearmodifiers", "ctrl+a"}).ok());
    ASSERT_TRUE(window->waitForLine("selection=from the clipboard", 30s)) << window->process.output();
    put = testsupport::xclipWriteAndConfirm("before the copy", wm.environment());
    ASSERT_TRUE(put.ok()) << put.describe();
    ASSERT_TRUE(keys.post(SyntheticChord::copy));
    EXPECT_EQ(clipboardOnceItIs(wm, "from the clipboard"), "from the clipboard");

    // Shift+Insert pastes the clipboard too, over the selection.
    put = testsupport::xclipWriteAndConfirm("with Shift+Insert", wm.environment());
    ASSERT_TRUE(put.ok()) << put.describe();
    ASSERT_TRUE(keys.post(SyntheticChord::clipboardShiftInsert));
    EXPECT_TRUE(window->waitForLine("line=with Shift+Insert", 30s)) << window->process.output();
}

// The user still holds Shift and Alt (the gesture that asked for the copy):
// the window must see Ctrl+C alone, and the keys are held again afterwards.
TEST(XTestKeystrokePoster, CopiesTheSelectionWhileTheUserHoldsShiftAndAlt) {
    testsupport::WindowManager wm;
    PARLOWEN_REQUIRE_OR_SKIP(wm.start());
    auto window = testsupport::openFocusedTestTextWindow(wm, "window", {"--text", "selected words"});
    ASSERT_TRUE(window) << window.error().description;
    ASSERT_TRUE(wm.run({"xdotool", "key", "--clearmodifiers", "ctrl+a"}).ok());
    ASSERT_TRUE(window->waitForLine("selection=selected words", 30s)) << window->process.output();

    auto user = X11Connection::open(wm.display().displayName());
    ASSERT_TRUE(user);
    Display* d = (*user)->display();
    const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L), alt = XKeysymToKeycode(d, XK_Alt_L);
    XTestFakeKeyEvent(d, shift, True, 0);
    XTestFakeKeyEvent(d, alt, True, 0);
    XSync(d, False);

    XTestKeystrokePoster keys(wm.environment());
    ASSERT_TRUE(keys.post(SyntheticChord::copy));
    EXPECT_EQ(clipboardOnceItIs(wm, "selected words"), "selected words");

    char keymap[32] = {};
    XQueryKeymap(d, keymap);
    EXPECT_TRUE(keymap[shift / 8] & (1 << (shift % 8))) << "Shift is no longer held";
    EXPECT_TRUE(keymap[alt / 8] & (1 << (alt % 8))) << "Alt is no longer held";
    XTestFakeKeyEvent(d, alt, False, 0);
    XTestFakeKeyEvent(d, shift, False, 0);
    XSync(d, False);
    // The selection was neither replaced nor extended by the chord.
    EXPECT_EQ(window->process.output().find("line=") , std::string::npos) << window->process.output();
}

}  // namespace
