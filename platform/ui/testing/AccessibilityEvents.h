#pragma once

// What Qt tells assistive technology of one widget, for widget tests: each
// event Qt passes to its accessibility bridge (AT-SPI on Linux), with the
// widget's role and name as the event happens. While one is alive Qt takes
// assistive technology for running (its widgets tell only then) and keeps
// the events from the platform's bridge. One at a time.

#include <QAccessible>

#include <ostream>
#include <string>
#include <vector>

class QObject;

namespace testsupport {

struct AccessibilityEvent {
    QAccessible::Event event;
    QAccessible::Role role;
    std::string name;
    bool operator==(const AccessibilityEvent&) const = default;
};
void PrintTo(const AccessibilityEvent& e, std::ostream* out);

class AccessibilityEvents {
public:
    explicit AccessibilityEvents(const QObject& watched);
    ~AccessibilityEvents();
    AccessibilityEvents(const AccessibilityEvents&) = delete;
    AccessibilityEvents& operator=(const AccessibilityEvents&) = delete;

    // What was told since the last call.
    std::vector<AccessibilityEvent> take();

private:
    bool wasActive_;
    QAccessible::UpdateHandler previous_;
};

}  // namespace testsupport
