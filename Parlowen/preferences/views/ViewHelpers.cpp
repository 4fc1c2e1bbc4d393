/*
 * Builds the shared Preferences pieces that need more than one line: the brand amber adjusted
 * against the palette's surfaces, a vertical box with no margins, and a plain amber button with a
 * 14 by 14 symbol before its title.
 */
#include "Parlowen/preferences/views/ViewHelpers.h"

#include <QVBoxLayout>

#include "Parlowen/services/look/BrandColors.h"
#include "platform/ui/Buttons.h"
#include "platform/ui/Contrast.h"
#include "platform/ui/IconRegistry.h"

namespace parlowen::prefviews {

using namespace platform::ui;

Color readableAmber(const Palette& p) {
    // The surfaces are held in a local, so the span given to readableOn points at storage that
    // outlives the call.
    const auto backgrounds = surfaces(p);
    return readableOn(brandAmber(), std::span<const Color>(backgrounds));
}

QVBoxLayout* stack(QWidget* w, int spacing) {
    auto* box = new QVBoxLayout(w);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(spacing);
    return box;
}

PushButton* link(std::string_view title, const std::string& symbol, const char* name) {
    auto* b = new PushButton(q(title), ButtonStyle::plain);
    b->setObjectName(name);
    b->setTint(brandAmber());
    b->setIcon(IconRegistry::shared().icon(symbol, {14, 14}));
    return b;
}

}  // namespace parlowen::prefviews
