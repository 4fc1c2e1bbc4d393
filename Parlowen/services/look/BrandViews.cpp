/*
 * Draws and configures the brand's card surfaces. paintNightCard paints the dark floating-panel
 * card directly with a QPainter, and nightCardPalette supplies colours for what sits on it.
 * brandCard and applyBrandCard give a platform Card the fixed linen fill and amber border.
 * BrandTryItCard is a Card holding a moss pointing-hand symbol beside a wrapping caption label,
 * with a fill that ignores the theme.
 */
#include "Parlowen/services/look/BrandViews.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "Parlowen/services/look/BrandColors.h"
#include "Parlowen/services/look/BrandFonts.h"
#include "platform/ui/Contrast.h"
#include "platform/ui/IconRegistry.h"
#include "platform/ui/ThemeScope.h"

namespace parlowen {

platform::ui::Palette nightCardPalette(const platform::ui::Color& accent) {
    using platform::ui::Color;
    // The accent fills two slots, once at full opacity and once at 0.4.
    return {brandNight(),           Color::white(),           Color::white().opacity(0.55), accent,
            Color::white(),         Color::rgb8(0x2A, 0x24, 0x1C), accent.opacity(0.4),    true};
}

void paintNightCard(QPainter& painter, const QRectF& card, const platform::ui::Color& edge) {
    constexpr double kRadius = 22;
    constexpr double kBorder = 2;
    // save and restore bracket the antialiasing, pen and brush changes, so the caller's painter
    // comes back as it was.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(card, kRadius, kRadius);
    painter.fillPath(path, platform::ui::toQColor(brandNight()));
    // The inset is half the border width because the 2-point stroke is centred on its path; this
    // keeps the stroke inside the card. The radius shrinks by the same 1 point (22 to 21) so the
    // curves stay concentric.
    const QRectF inside = card.adjusted(kBorder / 2, kBorder / 2, -kBorder / 2, -kBorder / 2);
    painter.setPen(QPen(platform::ui::toQColor(edge.opacity(0.75)), kBorder));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(inside, kRadius - kBorder / 2, kRadius - kBorder / 2);
    painter.restore();
}

using platform::ui::Card;
using platform::ui::IconRegistry;
using platform::ui::toQColor;

void applyBrandCard(Card* card, double cornerRadius, double borderOpacity) {
    card->setCornerRadius(cornerRadius);
    card->setFill(brandLinen());
    card->setBorder(brandAmber().opacity(borderOpacity), 1);
}

Card* brandCard(QWidget* content, double cornerRadius, double borderOpacity, QMargins padding) {
    auto* card = new Card;
    card->setObjectName(QStringLiteral("brandCard"));
    applyBrandCard(card, cornerRadius, borderOpacity);
    // The card is made without a parent; adding it to a layout gives it one.
    card->setContent(content, padding);
    return card;
}

Color BrandTryItCard::sageFill() {
    // The sage wash over linen in every theme, like the brand card: over a
    // dark window the wash alone would hide the fixed brand ink.
    return platform::ui::composite(brandSage().opacity(0.16), brandLinen());
}

// Overrides Card's default fill with the theme-independent sageFill.
QColor BrandTryItCard::defaultFill() const { return toQColor(sageFill()); }

BrandTryItCard::BrandTryItCard(const std::string& hint, QWidget* parent)
    : Card(parent), hint_(hint), symbol_(new QLabel), hintLabel_(new QLabel(QString::fromStdString(hint))) {
    setObjectName(QStringLiteral("tryItCard"));
    setCornerRadius(8);
    setBorder(std::nullopt);  // the fill follows the theme: defaultFill

    // Medium symbol scale next to caption text.
    constexpr int kSymbol = 14;
    symbol_->setObjectName(QStringLiteral("symbol"));
    // The template icon is tinted moss and rendered for the widget's device pixel ratio so it
    // stays sharp on dense screens.
    symbol_->setPixmap(IconRegistry::shared().templatePixmap("hand.point.up.left.fill", {kSymbol, kSymbol},
                                                             toQColor(brandMoss()), devicePixelRatioF()));
    symbol_->setFixedSize(kSymbol, kSymbol);
    symbol_->setAccessibleName(QStringLiteral("hand.point.up.left.fill"));

    hintLabel_->setObjectName(QStringLiteral("hint"));
    hintLabel_->setFont(brandCaption());
    hintLabel_->setWordWrap(true);
    hintLabel_->setTextFormat(Qt::PlainText);
    hintLabel_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    QSizePolicy wrapping(QSizePolicy::Expanding, QSizePolicy::Minimum);
    wrapping.setHeightForWidth(true);  // a wrapped label's height follows its width
    hintLabel_->setSizePolicy(wrapping);
    QPalette pal = hintLabel_->palette();
    pal.setColor(QPalette::WindowText,
                 toQColor(platform::ui::readableOn(brandInk().opacity(0.78), {sageFill()})));
    hintLabel_->setPalette(pal);

    auto* body = new QWidget;
    body->setObjectName(QStringLiteral("row"));
    auto* row = new QHBoxLayout(body);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    auto* symbolColumn = new QVBoxLayout;
    // The 1-point top margin plus the card's 12-point padding puts the symbol 13 points below the
    // card's top. The stretch under it keeps it there when the hint wraps.
    symbolColumn->setContentsMargins(0, 1, 0, 0);
    symbolColumn->addWidget(symbol_);
    symbolColumn->addStretch(1);
    row->addLayout(symbolColumn);
    // Stretch factor 1 gives the hint the width left after the symbol and the 10-point gap. Top
    // alignment keeps its first line level with the symbol.
    row->addWidget(hintLabel_, 1, Qt::AlignTop);
    row->addStretch(0);
    setContent(body, QMargins(14, 12, 14, 12));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
}

}  // namespace parlowen
