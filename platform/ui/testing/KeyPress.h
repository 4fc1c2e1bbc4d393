#pragma once

// A key pressed and released on a widget, for tests of what keys do.

#include <QApplication>
#include <QKeyEvent>
#include <QWidget>

namespace testsupport {

inline void pressKey(QWidget* target, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QKeyEvent press(QEvent::KeyPress, key, modifiers);
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers);
    QApplication::sendEvent(target, &release);
}

}  // namespace testsupport
