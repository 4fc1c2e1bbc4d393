#pragma once

// How the look's tests print a colour that differs from the expected one.

#include <ostream>

#include "platform/ui/Color.h"

namespace platform::ui {
inline void PrintTo(const Color& c, std::ostream* os) {
    *os << "rgba(" << c.red * 255 << ", " << c.green * 255 << ", " << c.blue * 255 << ", " << c.alpha << ")";
}
}  // namespace platform::ui
