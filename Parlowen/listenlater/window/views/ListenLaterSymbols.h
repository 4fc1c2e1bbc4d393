#pragma once

#include <QColor>
#include <QFont>
#include <QString>

#include "platform/ui/Color.h"
#include "platform/ui/Fonts.h"

class QLabel;
class QWidget;

namespace parlowen {

using platform::ui::styledLabel;
// A one-point line in the accent at 15 % over the brand cream.
QWidget* accentDivider(const platform::ui::Color& accent);

// Registers drawn stand-ins for the Listen Later window's symbols that the
// icon theme has nothing for ("qrcode") with the shared icon
// registry, once per process, and the mascot artwork. Drawn in black; views
// tint them.
void ensureListenLaterSymbols();

}  // namespace parlowen
