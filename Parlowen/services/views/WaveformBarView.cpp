/*
 * Draws the bars and eases between sample sets. The constructor sets up an 80 ms OutCubic
 * animation whose value, 0 to 1, is stored in progress_ and triggers a repaint. setSamples keeps
 * what is on screen in from_ and restarts that animation, or jumps straight to the new samples.
 * paintEvent lays out shownSamples(), which blends from_ toward samples_ by progress_, through
 * waveformBars and fills each bar as a capsule in the accent colour.
 */
#include "Parlowen/services/views/WaveformBarView.h"

#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

#include "Parlowen/services/views/WaveformLayout.h"
#include "platform/ui/Animations.h"
#include "platform/ui/ThemeScope.h"

namespace parlowen {

WaveformBarView::WaveformBarView(std::vector<float> samples, platform::ui::Color accent, double spacing,
                                 double minHeight, QWidget* parent)
    : QWidget(parent),
      samples_(std::move(samples)),
      accent_(accent),
      spacing_(spacing),
      minHeight_(minHeight),
      animation_(new QVariantAnimation(this)) {
    setObjectName(QStringLiteral("waveform"));
    setAttribute(Qt::WA_TranslucentBackground);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    animation_->setStartValue(0.0);
    animation_->setEndValue(1.0);
    animation_->setDuration(80);
    animation_->setEasingCurve(QEasingCurve::OutCubic);
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        progress_ = v.toDouble();
        update();
    });
}

void WaveformBarView::setSamples(std::vector<float> samples) {
    // Easing needs an equal count because shownSamples blends index by index; going from 6 samples
    // to 8, for example, switches at once.
    const bool ease = platform::ui::animationsEnabled() && isVisible() && samples.size() == samples_.size();
    // Read before samples_ is replaced, so an update arriving mid-ease starts from what is drawn:
    // at progress 0.5 between 0.2 and 0.6, the next ease starts at 0.4.
    from_ = ease ? shownSamples() : std::vector<float>{};
    samples_ = std::move(samples);
    // Stopped before progress_ is reset, so a running animation's valueChanged cannot overwrite
    // the new value.
    animation_->stop();
    if (ease) {
        progress_ = 0;
        animation_->start();
    } else {
        progress_ = 1;
    }
    update();
}

void WaveformBarView::setAccent(platform::ui::Color accent) {
    accent_ = accent;
    update();
}

std::vector<float> WaveformBarView::shownSamples() const {
    // An empty from_ (no ease) or a finished ease gives the target samples unchanged.
    if (progress_ >= 1 || from_.size() != samples_.size()) return samples_;
    std::vector<float> out(samples_.size());
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = from_[i] + static_cast<float>(progress_) * (samples_[i] - from_[i]);
    return out;
}

void WaveformBarView::paintEvent(QPaintEvent*) {
    const auto bars = waveformBars(shownSamples(), width(), height(), spacing_, minHeight_);
    // Returns before a QPainter exists, so an empty view paints nothing at all.
    if (bars.empty()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(platform::ui::toQColor(accent_));
    for (const auto& bar : bars) {
        const QRectF r(bar.x, bar.y, bar.width, bar.height);
        // Half the shorter side rounds the ends fully: a 23.5 x 2 bar gets radius 1.
        const double radius = std::min(r.width(), r.height()) / 2;
        painter.drawRoundedRect(r, radius, radius);
    }
}

}  // namespace parlowen
