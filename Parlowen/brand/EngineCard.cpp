/*
 * Builds a fixed 148×112 button for one read-aloud engine. The constructor reads the engine's row
 * through info(kind) and lays out a symbol header, a shrinking name, a badge, and, only on the
 * selected card, a check mark and a Preview button. A click inside the rounded outline fires
 * onSelect, and Preview fires onPreview. Paint colours are resolved through ThemeScope on each
 * paint, so they follow the theme, and tintPreview renders the play icon again on show and on
 * palette changes.
 */
#include "Parlowen/brand/EngineCard.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "Parlowen/brand/EngineCardRules.h"
#include "platform/ui/AccessibleGroup.h"
#include "platform/ui/Buttons.h"
#include "platform/ui/Fonts.h"
#include "platform/ui/IconRegistry.h"
#include "platform/ui/ShrinkingLabel.h"
#include "platform/ui/SymbolLabel.h"
#include "platform/ui/ThemeScope.h"

namespace parlowen {

using namespace platform::ui;

namespace {

QString cardText(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

// Passed wherever a palette-to-colour function is taken, so the secondary colour is looked up from
// a Palette rather than stored.
Color cardSecondary(const Palette& p) { return systemColors(p).secondary; }

}  // namespace

EngineCard::EngineCard(ReadAloudEngineKind kind, bool isSelected, std::function<void()> onSelect,
                       std::function<void()> onPreview, std::optional<std::string> downloadSize, QWidget* parent)
    : QAbstractButton(parent), kind_(kind), selected_(isSelected), onPreview_(std::move(onPreview)) {
    const auto& engine = info(kind);
    setObjectName(QStringLiteral("engineCard_") + cardText(rawValue(kind)));
    setFixedSize(kWidth, kHeight);
    // Unlike the chip's TabFocus, this card accepts focus from both Tab and a click.
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);

    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(10, 10, 10, 10);
    stack->setSpacing(6);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    // Selected cards tint the symbol with the accent; unselected cards use the secondary system
    // colour.
    auto* symbol = new SymbolLabel(std::string(engine.cardSymbol), int(pointSize(TextStyle::title3)) + 3,
                                   isSelected ? SymbolLabel::Tint([](const Palette& p) { return p.accent; })
                                              : SymbolLabel::Tint(cardSecondary));
    symbol->setObjectName("symbol");
    header->addWidget(symbol, 0, Qt::AlignVCenter);
    header->addStretch(1);
    if (isSelected) {
        auto* check = new SymbolLabel("checkmark.circle.fill", int(pointSize(TextStyle::caption)) + 2,
                                      [](const Palette& p) { return p.accent; });
        check->setObjectName("check");
        header->addWidget(check, 0, Qt::AlignVCenter);
    }
    stack->addLayout(header);

    // name_ is stored so nameLabel() can return it; after this point it is never null.
    name_ = new ShrinkingLabel;
    name_->setObjectName("name");
    name_->setBaseFont(systemFont(TextStyle::callout, QFont::DemiBold));
    name_->setFullText(cardText(engine.cardName));
    name_->setForegroundRole(QPalette::WindowText);
    stack->addWidget(name_);

    // The badge text comes from engineCardBadge, so it includes the download size when one is
    // given.
    auto* badge = new ThemedLabel(cardText(engineCardBadge(kind, downloadSize)), cardSecondary);
    badge->setObjectName("badge");
    badge->setFont(systemFont(TextStyle::caption2));
    badge->setWordWrap(false);
    stack->addWidget(badge);

    stack->addStretch(1);

    // Only the selected card creates the button; on other cards previewButton() returns nullptr
    // and tintPreview returns early.
    if (isSelected) {
        preview_ = new PushButton(QStringLiteral("Preview"), ButtonStyle::plain, ControlSize::small);
        preview_->setObjectName("preview");
        preview_->setFont(systemFont(TextStyle::caption));
        // Gives Preview its own tab stop, separate from the card's.
        preview_->setFocusPolicy(Qt::StrongFocus);
        // onPreview_ is a member, so this handler captures only this; onSelect, by contrast, is
        // moved into its handler below.
        connect(preview_, &QPushButton::clicked, this, [this] {
            if (onPreview_) onPreview_();
        });
        stack->addWidget(preview_, 0, Qt::AlignLeft);
    }

    // Uses the same badge text the card shows, so the spoken label matches what is on screen.
    makeAccessibleGroup(this, cardText(engineCardAccessibilityLabel(kind, downloadSize)),
                        cardText(engineCardAccessibilityHint(kind)));
    setAccessibleGroupSelected(this, isSelected);
    connect(this, &QAbstractButton::clicked, this, [onSelect = std::move(onSelect)] {
        if (onSelect) onSelect();
    });
}

// Selected cards use the accent for the border; others use the separator colour. The width comes
// from borderWidth, 2 or 1.
QColor EngineCard::borderColor() const {
    const Palette p = ThemeScope::resolve(this);
    return toQColor(selected_ ? p.accent : systemColors(p).separator);
}

void EngineCard::paintEvent(QPaintEvent*) {
    const Palette p = ThemeScope::resolve(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double w = borderWidth();
    // The stroke is kept inside the card, so both widths share one outline.
    const QRectF outline = QRectF(rect()).adjusted(w / 2, w / 2, -w / 2, -w / 2);
    painter.setPen(Qt::NoPen);
    painter.setBrush(toQColor(systemColors(p).controlBackground));
    // The fill uses the full rectangle, while the stroke's rectangle is inset by w/2 with its
    // radius reduced by w/2. For a selected card, w = 2 gives an inset of 1 and a radius of 9, so
    // the stroke's outer edge follows the fill's corner.
    painter.drawRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(borderColor(), w));
    painter.drawRoundedRect(outline, kCornerRadius - w / 2, kCornerRadius - w / 2);
    if (hasFocus()) {
        // The focus ring is inset by 3 points with a radius of 7, so it sits inside the border.
        painter.setPen(QPen(toQColor(systemColors(p).focusRing), 2));
        painter.drawRoundedRect(QRectF(rect()).adjusted(3, 3, -3, -3), kCornerRadius - 3, kCornerRadius - 3);
    }
}

// The pixmap bakes in the button's current text colour and device pixel ratio, so it has to be
// rendered again whenever either of these may have changed.
void EngineCard::tintPreview() {
    if (!preview_) return;
    preview_->setIconSize({12, 12});
    preview_->setIcon(QIcon(
        IconRegistry::shared().templatePixmap("play.circle", {12, 12}, preview_->textColor(), devicePixelRatioF())));
}

void EngineCard::showEvent(QShowEvent* event) {
    tintPreview();
    QAbstractButton::showEvent(event);
}

void EngineCard::changeEvent(QEvent* event) {
    QAbstractButton::changeEvent(event);
    // Reruns only on PaletteChange, after the base class has handled the event.
    if (event->type() == QEvent::PaletteChange) tintPreview();
}

bool EngineCard::hitButton(const QPoint& pos) const {
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
    // Adding 0.5 tests the centre of the pixel, so clicks in the square corners outside the
    // rounding do not select the card.
    return path.contains(QPointF(pos) + QPointF(0.5, 0.5));
}

void EngineCard::keyPressEvent(QKeyEvent* event) {
    // Works as in the chip view: keys that clickOnReturn does not take go to QAbstractButton.
    if (!clickOnReturn(this, event)) QAbstractButton::keyPressEvent(event);
}

}  // namespace parlowen
