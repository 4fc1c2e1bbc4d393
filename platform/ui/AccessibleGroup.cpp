/*
 * Makes a widget appear to assistive technology as one selectable button with no children.
 * makeAccessibleGroup marks the widget with a dynamic property and installs, once, a Qt
 * accessibility factory that wraps each marked widget. The wrapper takes its name and description
 * from the widget. A second property holds the selection, which setAccessibleGroupSelected changes
 * and announces.
 */
#include "platform/ui/AccessibleGroup.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QWidget>

namespace platform::ui {

namespace {

constexpr const char* kGroupProperty = "parlowenAccessibleGroup";
constexpr const char* kSelectedProperty = "parlowenAccessibleSelected";

class GroupAccessible : public QAccessibleWidget {
public:
    explicit GroupAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::Button) {
        addControllingSignal(QStringLiteral("clicked()"));
    }

    // The children are read as part of the element, not on their own.
    int childCount() const override { return 0; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }

    QString text(QAccessible::Text t) const override {
        switch (t) {
            case QAccessible::Name: return widget()->accessibleName();
            case QAccessible::Description: return widget()->accessibleDescription();
            default: return QAccessibleWidget::text(t);
        }
    }

    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.selectable = true;
        // Selection is read from the property on each query; a widget never set reads as not
        // selected.
        s.selected = widget()->property(kSelectedProperty).toBool();
        return s;
    }
};

// Returning nullptr for unmarked objects leaves their interface to Qt's usual means.
QAccessibleInterface* groupFactory(const QString&, QObject* object) {
    auto* widget = qobject_cast<QWidget*>(object);
    if (widget && widget->property(kGroupProperty).toBool()) return new GroupAccessible(widget);
    return nullptr;
}

void installFactory() {
    // The static initializer runs only on the first call, so later calls never register the
    // factory again.
    static const bool installed = [] {
        QAccessible::installFactory(groupFactory);
        return true;
    }();
    (void)installed;
}

}  // namespace

void makeAccessibleGroup(QWidget* widget, const QString& name, const QString& description) {
    installFactory();
    widget->setProperty(kGroupProperty, true);
    widget->setAccessibleName(name);
    widget->setAccessibleDescription(description);
}

void setAccessibleGroupSelected(QWidget* widget, bool selected) {
    // An unset property reads as false but is invalid, so the first call always stores and
    // announces, even for false; later calls with an unchanged value return early.
    if (widget->property(kSelectedProperty).toBool() == selected && widget->property(kSelectedProperty).isValid())
        return;
    widget->setProperty(kSelectedProperty, selected);
    // The event goes out only while assistive technology is active, and its state marks only
    // selected as changed.
    if (QAccessible::isActive()) {
        QAccessible::State changed;
        changed.selected = true;
        QAccessibleStateChangeEvent event(widget, changed);
        QAccessible::updateAccessibility(&event);
    }
}

bool isAccessibleGroup(const QWidget* widget) { return widget && widget->property(kGroupProperty).toBool(); }

}  // namespace platform::ui
