#pragma once

// Input for the brand views' widget tests: a left click at a point of a
// widget, and a key press and release, sent the way the window system
// delivers them.

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWidget>

namespace parlowen::brandtest {

// Delivered to the child under `at` (as the window system would), falling back to `widget`.
inline void clickAt(QWidget* widget, QPointF at) {
    QWidget* target = widget->childAt(at.toPoint());
    while (target && target->testAttribute(Qt::WA_TransparentForMouseEvents)) target = target->parentWidget();
    if (!target) target = widget;
    const QPointF local = target->mapFrom(widget, at);
    const QPointF global = target->mapToGlobal(local);
    QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(target, &release);
}

inline void pressKey(QWidget* target, int key) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, key == Qt::Key_Space ? QStringLiteral(" ") : QString());
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, key == Qt::Key_Space ? QStringLiteral(" ") : QString());
    QApplication::sendEvent(target, &release);
}

}  // namespace parlowen::brandtest
