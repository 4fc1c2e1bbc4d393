#pragma once

// The controls a window shows that assistive technology can only call by
// their kind ("check box", "push button"): no accessible name, from the
// widget, its text or a label that is its buddy. Read through Qt's own
// accessibility interfaces, as the desktop's screen reader gets them, so
// it works offscreen too. Shown controls only: the window must be shown.

#include <string>
#include <vector>

#include <QAccessible>
#include <QAccessibleInterface>
#include <QMetaEnum>
#include <QWidget>
#include <gtest/gtest.h>

namespace testsupport {

inline bool isNamedControlRole(QAccessible::Role role) {
    switch (role) {
        case QAccessible::PushButton:
        case QAccessible::CheckBox:
        case QAccessible::RadioButton:
        case QAccessible::ComboBox:
        case QAccessible::EditableText:
        case QAccessible::SpinBox:
        case QAccessible::Slider:
        case QAccessible::Dial:
        case QAccessible::List:
        case QAccessible::ListItem:
        case QAccessible::Tree:
        case QAccessible::TreeItem:
        case QAccessible::Table:
        case QAccessible::PageTab:
        case QAccessible::PageTabList:
        case QAccessible::MenuItem:
        case QAccessible::ButtonMenu:
        case QAccessible::ButtonDropDown:
        case QAccessible::ButtonDropGrid:
        case QAccessible::Link:
        case QAccessible::HotkeyField: return true;
        default: return false;
    }
}

// Where an element sits, by the object names of it and its parents.
inline std::string accessiblePath(QAccessibleInterface* element) {
    std::string path;
    for (QAccessibleInterface* at = element; at; at = at->parent()) {
        QObject* object = at->object();
        std::string name = object ? object->objectName().toStdString() : std::string();
        if (name.empty()) name = object ? object->metaObject()->className() : "(item)";
        path = path.empty() ? name : name + "/" + path;
        if (object && object->isWidgetType() && static_cast<QWidget*>(object)->isWindow()) break;
    }
    return path;
}

inline void collectUnnamedControls(QAccessibleInterface* element, std::vector<std::string>& out, int depth = 0) {
    if (!element || !element->isValid() || depth > 64) return;
    if (element->state().invisible) return;
    if (isNamedControlRole(element->role()) && element->text(QAccessible::Name).trimmed().isEmpty())
        out.push_back(accessiblePath(element) + " (" +
                      QMetaEnum::fromType<QAccessible::Role>().valueToKey(element->role()) + ")");
    for (int i = 0; i < element->childCount(); ++i) collectUnnamedControls(element->child(i), out, depth + 1);
}

// Each shown control of `root`'s window without a name, by its path.
inline std::vector<std::string> unnamedControls(QWidget* root) {
    std::vector<std::string> out;
    collectUnnamedControls(QAccessible::queryAccessibleInterface(root), out);
    return out;
}

inline ::testing::AssertionResult everyControlIsNamed(QWidget* root) {
    const auto unnamed = unnamedControls(root);
    if (unnamed.empty()) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure() << unnamed.size() << " controls without an accessible name:\n";
    for (const auto& u : unnamed) failure << "  " << u << "\n";
    return failure;
}

}  // namespace testsupport
