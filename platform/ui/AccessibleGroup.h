#pragma once

// A widget seen by assistive technology as one element: its name, its
// description (the hint) and whether it is selected, with its children
// hidden, the way a card combines its texts into one element. Served by a
// Qt accessibility factory (over AT-SPI on Linux), installed on first use.

#include <QString>

class QWidget;

namespace platform::ui {

// Makes `widget` one accessible element (a button that can be selected).
void makeAccessibleGroup(QWidget* widget, const QString& name, const QString& description);
void setAccessibleGroupSelected(QWidget* widget, bool selected);
bool isAccessibleGroup(const QWidget* widget);

}  // namespace platform::ui
