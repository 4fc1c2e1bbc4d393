/*
 * A one-line label recomputes its scale, font and shown text from the full text and base font
 * whenever either changes, the floor changes or it is resized.
 */
#include "platform/ui/ShrinkingLabel.h"

#include <algorithm>
#include <cmath>

#include <QFontMetricsF>
#include <QResizeEvent>

namespace platform::ui {

double shrinkScale(double naturalWidth, double available, double floor) {
    // Text that already fits, or has no width, stays at full size: natural 80 in available 100
    // gives 1.
    if (naturalWidth <= available || naturalWidth <= 0) return 1;
    // Natural 200 in available 180 with floor 0.85 gives 0.9; in available 150 the ratio 0.75 is
    // clamped up to 0.85.
    return std::clamp(available / naturalWidth, floor, 1.0);
}

ShrinkingLabel::ShrinkingLabel(const QString& text, QWidget* parent) : QLabel(parent), full_(text), base_(font()) {
    setWordWrap(false);
    QLabel::setText(text);
    // An ignored horizontal policy lets layouts make the label narrower than its text, which is
    // what triggers shrinking.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
}

void ShrinkingLabel::setFullText(const QString& text) {
    full_ = text;
    setAccessibleName(text);
    refit();
}

void ShrinkingLabel::setBaseFont(const QFont& font) {
    base_ = font;
    refit();
    updateGeometry();
}

void ShrinkingLabel::setMinimumScale(double floor) {
    floor_ = std::clamp(floor, 0.1, 1.0);
    refit();
}

QSize ShrinkingLabel::sizeHint() const {
    QFontMetricsF m(base_);
    // The hint is the full text at full size, so layouts ask for room to show it unshrunk.
    return {int(std::ceil(m.horizontalAdvance(full_))) + 2, int(std::ceil(m.height()))};
}

QSize ShrinkingLabel::minimumSizeHint() const { return {0, sizeHint().height()}; }

void ShrinkingLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    refit();
}

void ShrinkingLabel::refit() {
    const double available = std::max(0, contentsRect().width() - 1);
    const double natural = QFontMetricsF(base_).horizontalAdvance(full_);
    scale_ = shrinkScale(natural, available, floor_);
    QFont f = base_;
    // A font set in pixels has no point size, so its pixel size is scaled instead and kept at
    // least 1.
    if (base_.pointSizeF() > 0)
        f.setPointSizeF(base_.pointSizeF() * scale_);
    else
        f.setPixelSize(std::max(1, int(base_.pixelSize() * scale_)));
    QFontMetricsF metrics(f);
    QLabel::setFont(f);
    // At the floor the text may still not fit; it is then elided to the available width, with half
    // a pixel allowed for rounding.
    QLabel::setText(metrics.horizontalAdvance(full_) <= available + 0.5 ? full_
                                                                        : metrics.elidedText(full_, Qt::ElideRight, available));
}

}  // namespace platform::ui
