/*
 * Captures the accessibility updates Qt sends for one object by replacing Qt's update handler
 * while an AccessibilityEvents lives. It also forces the platform accessibility to active so that
 * widgets send those updates. The destructor restores both.
 */
#include "platform/ui/testing/AccessibilityEvents.h"

#include <QtGui/private/qguiapplication_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>

#include <utility>

namespace testsupport {

namespace {

// These are globals because the update handler is a plain function with no context to carry them.
const QObject* g_watched = nullptr;
std::vector<AccessibilityEvent> g_told;

void record(QAccessibleEvent* event) {
    if (event->object() != g_watched) return;
    QAccessibleInterface* iface = event->accessibleInterface();
    // Role and name are read at once, so later changes to the widget don't alter what was
    // recorded.
    g_told.push_back({event->type(), iface ? iface->role() : QAccessible::NoRole,
                      iface ? iface->text(QAccessible::Name).toStdString() : std::string()});
}

// Qt asks the platform whether assistive technology runs; the offscreen
// platform has the plain one, which says what it is told.
QPlatformAccessibility* platformAccessibility() {
    QPlatformIntegration* integration = QGuiApplicationPrivate::platformIntegration();
    return integration ? integration->accessibility() : nullptr;
}

}  // namespace

void PrintTo(const AccessibilityEvent& e, std::ostream* out) {
    *out << "{event 0x" << std::hex << static_cast<int>(e.event) << ", role 0x" << static_cast<int>(e.role) << std::dec
         << ", \"" << e.name << "\"}";
}

// The prior active state is captured before it is forced on, so the destructor can restore it.
AccessibilityEvents::AccessibilityEvents(const QObject& watched) : wasActive_(QAccessible::isActive()) {
    g_watched = &watched;
    g_told.clear();
    previous_ = QAccessible::installUpdateHandler(&record);
    if (QPlatformAccessibility* platform = platformAccessibility()) platform->setActive(true);
}

AccessibilityEvents::~AccessibilityEvents() {
    if (QPlatformAccessibility* platform = platformAccessibility()) platform->setActive(wasActive_);
    QAccessible::installUpdateHandler(previous_);
    g_watched = nullptr;
    g_told.clear();
}

// Hands back the events and leaves the list empty for the next call.
std::vector<AccessibilityEvent> AccessibilityEvents::take() { return std::exchange(g_told, {}); }

}  // namespace testsupport
