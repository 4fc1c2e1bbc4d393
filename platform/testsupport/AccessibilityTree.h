#pragma once

// A program's windows as a screen reader sees them over the AT-SPI bus, for
// desktop tests: what is shown, element by element, and pressing an element
// through its accessible action. The bus is the one this process's DISPLAY
// and DBUS_SESSION_BUS_ADDRESS lead to (set them before the first call).
// The readings run on the accessibility layer's AT-SPI thread (libatspi is
// used on that one thread of a process) and the caller waits for them;
// libatspi blocks until the program answers: never ask about this process
// from its own main thread.

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/Error.h"

namespace testsupport {

// Where something lies on the screen.
struct ScreenBox {
    int x = 0, y = 0, width = 0, height = 0;
};

struct AccessibleElement {
    std::string name;
    std::string role;  // AT-SPI's role name: "push button", "list item", "text", ...
    bool focused = false;
    bool selected = false;
    int children = 0;
};

// What one reading of a program's tree saw. It is whole when every part of
// the tree it asked answered; one that is not (the program busy past the
// call timeout, an element gone under the reading as a page is rebuilt, the
// bus not answering in time) holds what it saw before it stopped, and
// `unread` says what did not answer: it tells what is shown, never what is
// not.
template <typename T>
struct Reading : std::vector<T> {
    std::string unread;
    bool whole() const { return unread.empty(); }
};

struct ShownElements : Reading<AccessibleElement> {
    // When it is not whole and saw nothing: what the last reading that saw
    // something showed, for a failure's message.
    std::vector<AccessibleElement> seenBefore;
};
using ShownWords = Reading<std::string>;

// The readings below ride over a moment in which the program's tree cannot
// be read: they read it again until a reading answers, for at most this long
// after the first that did not (as long as a road waits for what it expects).
inline constexpr std::chrono::seconds kUnreadableBound{10};

// The time the riding goes by; tests give their own.
struct ReadingClock {
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    std::function<void(std::chrono::milliseconds)> pause = [](std::chrono::milliseconds d) {
        std::this_thread::sleep_for(d);
    };
};

// Reads with `read` until `answers` holds of a reading, again after a short
// pause while it does not, for at most kUnreadableBound after the first that
// did not: the reading that answers, else the last one.
template <typename Read, typename Answers>
auto readOver(Read&& read, Answers&& answers, const ReadingClock& clock = {}) -> decltype(read()) {
    auto reading = read();
    if (answers(reading)) return reading;
    const auto until = clock.now() + kUnreadableBound;
    for (std::chrono::milliseconds pause{50}; clock.now() < until; pause = std::min(pause * 2, decltype(pause){400})) {
        clock.pause(pause);
        reading = read();
        if (answers(reading)) return reading;
    }
    return reading;
}

// shownElements' riding over readings made with `read`: the first whole
// reading, else the last, with what the last one that saw something showed.
ShownElements readShownOver(const std::function<ShownElements()>& read, const ReadingClock& clock = {});

// Every element that the program with `pid` shows now (hidden widgets and
// everything inside them left out), depth first, read afresh (no cache).
// Not whole only when no reading was whole for kUnreadableBound.
ShownElements shownElements(pid_t pid);

// What assistive technology reads of everything the program with `pid`
// shows now: each shown element's name and description (a tool tip), the
// non-empty ones, depth first. Not whole as shownElements.
ShownWords shownWords(pid_t pid);

std::size_t countShown(const std::vector<AccessibleElement>& elements, const std::string& name,
                       const std::string& role = {});
const AccessibleElement* findShown(const std::vector<AccessibleElement>& elements, const std::string& name,
                                   const std::string& role);
// Whether a whole reading shows nothing named `name` (of `role`, any when
// empty): a reading that is not whole shows no absence.
bool showsNone(const ShownElements& shown, const std::string& name, const std::string& role = {});
// Keeps in `seen` the last reading that saw something, with what the latest
// reading could not read: what a wait's failure tells.
void noteReading(ShownElements& seen, ShownElements now);
// One line per named element, for failure messages; with what could not be
// read of a reading that is not whole.
std::string describeShown(const std::vector<AccessibleElement>& elements);
std::string describeShown(const ShownElements& shown);

// The readings below look for something the program with `pid` shows; while
// it is not found, they read over a moment as shownElements does.

// Performs action `index` (a button's "Press") of the first element that
// the program with `pid` shows with `name` and `role`, once: an action that
// the program did not take is not asked again.
platform::Status doAccessibleAction(pid_t pid, const std::string& name, const std::string& role, int index = 0);

// The whole text of the first element that the program with `pid` shows
// with `name` and `role` (an editor's content); none when nothing shown has
// that name and role or it holds no text.
std::optional<std::string> shownText(pid_t pid, const std::string& name, const std::string& role);

// Where on the screen the first element that the program with `pid` shows
// with `name` and `role` lies, for a click on something that offers no action.
std::optional<ScreenBox> shownBox(pid_t pid, const std::string& name, const std::string& role);

// Whether the program with `pid` has the keyboard focus on an element it
// shows with `role` ("text", "terminal").
bool focusedOn(pid_t pid, const std::string& role);

// Gives the keyboard focus to the first element the program with `pid` shows
// with `name` that takes it, as a screen reader's "move to" does. False when none took it.
bool focusShown(pid_t pid, const std::string& name);

// The editable text field that the program with `pid` shows (the focused
// one, else the first), held for reading its text again and again.
class TextFieldReader {
public:
    // None while the program shows no editable text (or no reading was
    // whole for kUnreadableBound).
    static std::unique_ptr<TextFieldReader> find(pid_t pid);
    ~TextFieldReader();
    TextFieldReader(const TextFieldReader&) = delete;
    TextFieldReader& operator=(const TextFieldReader&) = delete;

    // The whole text now; none when it cannot be read (the program went away).
    std::optional<std::string> text() const;
    // Whether the whole text, and only it, is selected.
    bool allSelected() const;

private:
    explicit TextFieldReader(void* accessible) : accessible_(accessible) {}
    void* accessible_;  // AtspiAccessible*, released on the AT-SPI thread
};

// For tests of the suite itself: the next `readings` readings of the
// program with `pid` find it answering no call, as readings of a program
// busy past the call timeout do.
void answerNoReading(pid_t pid, int readings);

// Follows the keyboard focus inside a program as a screen reader does,
// through the bus's focus events: also inside pop-up menus, which Qt leaves
// out of the tree. A Qt program that is starting while a listener registers
// may never hear of it: listen first, then start the program and follow it.
class FocusFollower {
public:
    explicit FocusFollower(pid_t pid = 0);
    ~FocusFollower();
    FocusFollower(const FocusFollower&) = delete;
    FocusFollower& operator=(const FocusFollower&) = delete;

    // Follows the program with `pid` from now on (what came before is dropped).
    void follow(pid_t pid);
    // The next element of the program to take the focus (or be selected);
    // none when nothing did within `timeout`.
    std::optional<AccessibleElement> waitForFocus(std::chrono::milliseconds timeout);
    // What the parent of the last focused element shows now: a menu's
    // items (read over a moment as shownElements is).
    ShownElements siblingsOfFocused() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// What a screen reader hears of the notifications of a program, as Orca
// does: an element whose role is "notification" as it starts showing
// (object:state-changed:showing), read then. Listen first, then start the
// program (as with FocusFollower).
class NotificationListener {
public:
    struct Notice {
        pid_t pid = 0;
        std::string name;
        std::string description;
        // Where the program said it lay on the screen as it was heard, when
        // it said (a Wayland client knows no place of its own: there it is
        // no place on the screen).
        std::optional<ScreenBox> box;
        std::chrono::steady_clock::time_point heardAt;
    };

    explicit NotificationListener(pid_t pid = 0);
    ~NotificationListener();
    NotificationListener(const NotificationListener&) = delete;
    NotificationListener& operator=(const NotificationListener&) = delete;

    // Hears the program with `pid`: also what it told before this call,
    // from the listener's start.
    void follow(pid_t pid);
    // Every notification of the program heard so far, in order.
    std::vector<Notice> heard() const;
    // Waits until a notification of the program whose name or description
    // holds `text` has been heard (also before the call); false when none
    // within `timeout`.
    bool waitFor(const std::string& text, std::chrono::milliseconds timeout) const;
    // Waits until more than `count` notifications of the program have been
    // heard; false when none more within `timeout`.
    bool waitForMore(std::size_t count, std::chrono::milliseconds timeout) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace testsupport
