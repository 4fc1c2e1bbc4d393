#pragma once

// The program's toast as a user meets it, for any road where one shows: seen
// in front of the program's own windows where it lies (their stacking on the
// display, and the screen's pixels there) for as long as it shows, and heard
// by a screen reader.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "e2e/Session.h"
#include "platform/testsupport/AccessibilityTree.h"

namespace e2e {

// The toast's card is drawn in the brand's night colour whatever the theme.
inline constexpr std::uint32_t kToastCardColour = 0x1F1A14;

// One look at the toast, the program's window `toast`: it is on screen,
// stacked above every other window of the program with `pid` that it
// overlaps, and, when `drawn`, the screen shows its card where it lies.
::testing::AssertionResult toastInFront(const Session& session, pid_t pid, std::uint64_t toast, bool drawn = true);

// Waits up to `timeout` for the toast that shows `message` (by its text, as a
// screen reader reads it there), then looks at it again and again until it
// goes: at every look it must be in front as `toastInFront` says, and the
// screen must show its card from the first look that does on (before its
// first frame it shows what it will). A screenshot of that look, or of the
// first that failed, goes to the test's artifacts as `screenshot`.png.
::testing::AssertionResult toastStaysInFront(const Session& session, pid_t pid, const std::string& message,
                                             const std::string& screenshot, std::chrono::milliseconds timeout = 10s);

// What a screen reader on the session hears of the program's notifications
// (testsupport::NotificationListener). Make it once the session has started
// and before the program starts, then follow the program.
class ScreenReader {
public:
    ScreenReader() = default;
    void follow(pid_t pid) { listener_.follow(pid); }
    // Whether a notification holding `message` was heard, waiting up to `timeout`.
    ::testing::AssertionResult heard(const std::string& message, std::chrono::milliseconds timeout = 10s) const;
    // How many notifications holding `message` were heard so far.
    std::size_t timesHeard(const std::string& message) const;
    // One line per notification heard, for failure messages.
    std::string describeHeard() const;

private:
    testsupport::NotificationListener listener_;
};

}  // namespace e2e
