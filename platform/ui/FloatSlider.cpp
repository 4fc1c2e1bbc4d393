/*
 * Wraps a horizontal QSlider with 1000 integer positions and uses SliderScale to convert between
 * positions and a real-valued range. The exact value lives in value_, so a value set from code is
 * not rounded to a position. setValue raises updating_ while it moves the handle, so the slider's
 * valueChanged does not come back as a user edit. Only user moves reach handleMoved, which
 * converts the position and emits valueEdited.
 */
#include "platform/ui/FloatSlider.h"

#include <algorithm>

#include <QHBoxLayout>
#include <QSlider>

namespace platform::ui {

FloatSlider::FloatSlider(double minimum, double maximum, QWidget* parent)
    : QWidget(parent), slider_(new QSlider(Qt::Horizontal)) {
    setObjectName(QStringLiteral("floatSlider"));
    slider_->setObjectName(QStringLiteral("slider"));
    auto* box = new QHBoxLayout(this);
    box->setContentsMargins(0, 0, 0, 0);
    box->addWidget(slider_);
    scale_ = SliderScale{minimum, maximum, 1000};
    slider_->setRange(0, scale_.steps);
    slider_->setSingleStep(10);
    slider_->setPageStep(100);
    value_ = minimum;
    connect(slider_, &QSlider::valueChanged, this, [this](int p) { handleMoved(p); });
}

void FloatSlider::setRange(double minimum, double maximum) {
    scale_.minimum = minimum;
    scale_.maximum = maximum;
    // Clamps the current value to the new range and moves the handle to match, without emitting.
    setValue(value_);
}

void FloatSlider::setValue(double value) {
    // std::clamp needs its low bound to be the smaller one, so min and max keep a reversed range
    // (maximum below minimum) valid.
    value_ = std::clamp(value, std::min(scale_.minimum, scale_.maximum), std::max(scale_.minimum, scale_.maximum));
    // The slider calls handleMoved directly from inside setValue, so this flag is still set when
    // it checks it.
    updating_ = true;
    slider_->setValue(scale_.position(value_));
    updating_ = false;
}

// Goes through the inner slider with updating_ clear, so the move is emitted as a user edit.
void FloatSlider::moveTo(int position) { slider_->setValue(position); }

void FloatSlider::showEvent(QShowEvent* event) {
    // Fills in only what is empty, so a name or description set directly on the inner slider is
    // kept.
    if (slider_->accessibleName().isEmpty()) slider_->setAccessibleName(accessibleName());
    if (slider_->accessibleDescription().isEmpty()) slider_->setAccessibleDescription(accessibleDescription());
    QWidget::showEvent(event);
}

void FloatSlider::handleMoved(int position) {
    if (updating_) return;
    value_ = scale_.value(position);
    emit valueEdited(value_);
}

}  // namespace platform::ui
