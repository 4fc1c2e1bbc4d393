#pragma once

// The program's toast as a user meets it, for any road where one shows:
// heard by a screen reader, and on X11 seen in front of the program's own
// windows where it lies (their stacking on the display, and the screen's
// pixels there) for as long as it shows.
//
// A toast shows for a few seconds; on a busy machine one reading of the
// program's tree takes longer. So a toast is not looked for by reading the
// tree: the screen reader hears it as it shows, and from that moment a
// thread of the screen reader's own, with a connection of its own to the
// display, looks at it until it goes, whatever the road does meanwhile.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/Session.h"
#include "platform/testsupport/AccessibilityTree.h"

namespace e2e {

// The toast's card is drawn in the brand's night colour whatever the theme.
inline constexpr std::uint32_t kToastCardColour = 0x1F1A14;

// What a screen reader on the session hears of the program's notifications
// (testsupport::NotificationListener). Make it once the session has started
// and before the program starts, then follow the program.
class ScreenReader {
public:
    // Hears only (a desktop whose windows the suite cannot look at).
    ScreenReader() = default;
    // Hears, and looks at each toast it hears on the session's screen until
    // it goes: at every look it must be on screen, stacked above every other
    // window of the program that it overlaps, and, from the first look that
    // shows its card on (before its first frame the screen shows what it
    // will), the screen must show its card where it lies.
    explicit ScreenReader(const Session& session);
    ~ScreenReader();
    ScreenReader(const ScreenReader&) = delete;
    ScreenReader& operator=(const ScreenReader&) = delete;

    void follow(pid_t pid);
    // Whether a notification holding `message` was heard, waiting up to `timeout`.
    ::testing::AssertionResult heard(const std::string& message, std::chrono::milliseconds timeout = 10s) const;
    // How many notifications holding `message` were heard so far.
    std::size_t timesHeard(const std::string& message) const;
    // How many notifications were heard so far: a mark for those after it.
    std::size_t heardSoFar() const;
    // The names of the notifications heard after the first `mark`, in order.
    std::vector<std::string> heardSince(std::size_t mark) const;
    // The toast holding `message` as the user met it: heard after the first
    // `mark` notifications (waiting up to `timeout`) and, where the screen
    // reader looks, in front at every look until it went (or the next toast
    // took its place). The success's message tells how many looks.
    ::testing::AssertionResult met(const std::string& message, std::size_t mark,
                                   std::chrono::milliseconds timeout = 10s) const;
    // One line per notification heard, for failure messages.
    std::string describeHeard() const;

    // What the looks at one toast found.
    struct Sight {
        bool done = false;  // looked at until it went, or nothing more will be looked at
        int looks = 0;
        bool drawn = false;  // a look saw its card
        std::string fault;   // the first look's that failed, or why it could not be looked at
    };

private:
    void look();
    Sight lookAt(XDisplay& x, const testsupport::NotificationListener::Notice& notice,
                 const std::function<bool()>& superseded, const std::string& screenshot);

    testsupport::NotificationListener listener_;
    // Where it looks: only with a session.
    const Session* session_ = nullptr;
    std::string display_;
    pid_t pid_ = 0;
    std::thread looker_;
    mutable std::mutex mutex_;
    mutable std::condition_variable looked_;
    std::vector<Sight> sights_;  // one per notification heard, in order, once its looks began
    std::atomic<bool> stop_{false};
};

}  // namespace e2e
