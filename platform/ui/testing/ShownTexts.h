#pragma once

// Every text a widget and its children carry for people: window titles,
// labels, buttons, fields' texts and placeholders, pickers' entries, tool
// tips and what assistive technology reads (names and descriptions). Hidden
// children count too: a text is wrong before it is shown.

#include <string>
#include <vector>

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QWidget>

namespace testsupport {

inline std::vector<std::string> shownTexts(QWidget* root) {
    std::vector<std::string> out;
    auto add = [&](const QString& text) {
        if (!text.trimmed().isEmpty()) out.push_back(text.toStdString());
    };
    auto widgets = root->findChildren<QWidget*>();
    widgets.prepend(root);
    for (QWidget* w : widgets) {
        if (w->isWindow()) add(w->windowTitle());
        if (auto* label = qobject_cast<QLabel*>(w)) add(label->text());
        if (auto* button = qobject_cast<QAbstractButton*>(w)) add(button->text());
        if (auto* line = qobject_cast<QLineEdit*>(w)) {
            add(line->text());
            add(line->placeholderText());
        }
        if (auto* plain = qobject_cast<QPlainTextEdit*>(w)) {
            add(plain->toPlainText());
            add(plain->placeholderText());
        }
        if (auto* rich = qobject_cast<QTextEdit*>(w)) {
            add(rich->toPlainText());
            add(rich->placeholderText());
        }
        if (auto* combo = qobject_cast<QComboBox*>(w))
            for (int i = 0; i < combo->count(); ++i) add(combo->itemText(i));
        add(w->toolTip());
        add(w->accessibleName());
        add(w->accessibleDescription());
    }
    return out;
}

}  // namespace testsupport
