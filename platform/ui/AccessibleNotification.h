#pragma once

// A window that tells the user something on its own, such as a toast, seen
// by assistive technology as a notification named by its message. A screen
// reader speaks a notification as it starts showing: Orca (43, on Debian
// 12's AT-SPI) acts on object:state-changed:showing of an element whose role
// is "notification" and reads its name. That is what reaches it from Qt 6.4,
// which sends announcements to AT-SPI only from 6.8 on. Served by a Qt
// accessibility factory, installed on first use.

#include <QString>

class QWidget;

namespace platform::ui {

// Makes the top-level `window` a notification for assistive technology,
// before it is first shown.
void makeAccessibleNotification(QWidget* window);
bool isAccessibleNotification(const QWidget* window);

// Names the notification `message` and has it told: as the window shows
// (call before showing it), or now, as a notification showing again, when
// the window is on screen already (Orca speaks no change of name of a
// notification).
void tellNotification(QWidget* window, const QString& message);

}  // namespace platform::ui
