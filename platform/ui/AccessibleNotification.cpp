#include "platform/ui/AccessibleNotification.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QWidget>

namespace platform::ui {

namespace {

constexpr const char* kNotificationProperty = "parlowenAccessibleNotification";

class NotificationAccessible : public QAccessibleWidget {
public:
    explicit NotificationAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::Notification) {}

    // Its message, never the window title all of the program's windows share.
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) return widget()->accessibleName();
        return QAccessibleWidget::text(t);
    }
};

QAccessibleInterface* notificationFactory(const QString&, QObject* object) {
    auto* widget = qobject_cast<QWidget*>(object);
    if (widget && widget->property(kNotificationProperty).toBool()) return new NotificationAccessible(widget);
    return nullptr;
}

}  // namespace

void makeAccessibleNotification(QWidget* window) {
    static const bool installed = [] {
        QAccessible::installFactory(notificationFactory);
        return true;
    }();
    (void)installed;
    window->setProperty(kNotificationProperty, true);
    // Qt keeps each widget's interface once made, also one made before (a
    // widget's construction may ask for it): that one goes.
    QAccessibleInterface* made = QAccessible::queryAccessibleInterface(window);
    if (made && made->role() != QAccessible::Notification)
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
}

bool isAccessibleNotification(const QWidget* window) {
    return window && window->property(kNotificationProperty).toBool();
}

void tellNotification(QWidget* window, const QString& message) {
    window->setAccessibleName(message);
    if (!window->isVisible()) return;  // its show tells it
    QAccessibleEvent hidden(window, QAccessible::ObjectHide);
    QAccessible::updateAccessibility(&hidden);
    QAccessibleEvent shown(window, QAccessible::ObjectShow);
    QAccessible::updateAccessibility(&shown);
}

}  // namespace platform::ui
