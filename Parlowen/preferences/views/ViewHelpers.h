#pragma once

// Small pieces the Preferences window's pages share: a Qt string from the
// model's UTF-8 text, the system colours as theme inks, a bare column and
// the amber link.

#include <string>
#include <string_view>

#include <QString>

#include "platform/ui/Palette.h"

class QVBoxLayout;
class QWidget;
namespace platform::ui {
class PushButton;
}

namespace parlowen::prefviews {

inline QString q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

inline platform::ui::Color secondary(const platform::ui::Palette& p) { return platform::ui::systemColors(p).secondary; }
inline platform::ui::Color green(const platform::ui::Palette& p) { return platform::ui::systemColors(p).green; }
inline platform::ui::Color orange(const platform::ui::Palette& p) { return platform::ui::systemColors(p).orange; }
inline platform::ui::Color red(const platform::ui::Palette& p) { return platform::ui::systemColors(p).red; }
// The brand amber, shifted until it reads on every surface of the palette.
platform::ui::Color readableAmber(const platform::ui::Palette& p);

// A vertical box filling `w` edge to edge.
QVBoxLayout* stack(QWidget* w, int spacing);

// A link: a plain button in the brand amber with a symbol before it.
platform::ui::PushButton* link(std::string_view title, const std::string& symbol, const char* name);

}  // namespace parlowen::prefviews
