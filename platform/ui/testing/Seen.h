#pragma once

// Whether a widget is shown within its window, for tests of what a view shows.

#include <QWidget>

namespace testsupport {

inline bool seen(const QWidget* w) { return w && w->isVisibleTo(w->window()); }

}  // namespace testsupport
