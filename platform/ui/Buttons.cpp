/*
 * Draws a themed push button from four settings: its style, control size, optional tint and
 * destructive flag. Each setter stores its value, then refreshes the font, geometry or paint as
 * the change needs. Size hints come from a per-size table plus the measured title and icon.
 * paintEvent resolves the theme through ThemeScope, fills a rounded path according to the style,
 * adds a focus ring, then draws the icon and title centred as one block. The file also has a
 * helper that removes mnemonic marks from titles and one that lets drawn buttons click on Return.
 */
#include "platform/ui/Buttons.h"

#include <QKeyEvent>

#include <QPainter>
#include <QPainterPath>

#include "platform/ui/Contrast.h"
#include "platform/ui/Fonts.h"
#include "platform/ui/ThemeScope.h"

namespace platform::ui {
namespace {

// Between an icon and the text after it.
constexpr int kIconSpacing = 6;

struct Metrics {
    int height;
    int padding;
    double fontSize;
};

// Gives the height, the horizontal padding and the font size for each control size. The return
// after the switch handles values outside the enum and matches regular.
Metrics metrics(ControlSize size) {
    switch (size) {
        case ControlSize::small: return {22, 8, 11};
        case ControlSize::regular: return {28, 12, 13};
        case ControlSize::large: return {34, 16, 13};
    }
    return {28, 12, 13};
}

}  // namespace

// Each '&' is skipped and the character after it is kept, so "&&Save" becomes "&Save" and "&File"
// becomes "File"; a trailing lone '&' hits the break and is dropped.
QString withoutMnemonicMarks(const QString& title) {
    QString shown;
    shown.reserve(title.size());
    for (qsizetype i = 0; i < title.size(); ++i) {
        if (title[i] == u'&') {
            if (++i == title.size()) break;
        }
        shown += title[i];
    }
    return shown;
}

PushButton::PushButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
    setCursor(Qt::PointingHandCursor);
    applyFont();
}

// The delegated constructor has already set the font for the default bordered style, so applyFont
// runs again once the style is known, for example to make borderedProminent semibold.
PushButton::PushButton(const QString& text, ButtonStyle style, ControlSize size, QWidget* parent)
    : PushButton(text, parent) {
    style_ = style;
    size_ = size;
    applyFont();
}

void PushButton::setButtonStyle(ButtonStyle style) {
    style_ = style;
    applyFont();
    update();
}

// The size changes both the font and the height, so updateGeometry makes layouts ask for sizeHint
// again.
void PushButton::setControlSize(ControlSize size) {
    size_ = size;
    applyFont();
    updateGeometry();
    update();
}

void PushButton::setTint(std::optional<Color> tint) {
    tint_ = tint;
    update();
}

void PushButton::setDestructive(bool destructive) {
    destructive_ = destructive;
    update();
}

void PushButton::applyFont() {
    const Metrics m = metrics(size_);
    setFont(systemFont(m.fontSize, style_ == ButtonStyle::borderedProminent ? QFont::DemiBold : QFont::Normal));
}

QSize PushButton::sizeHint() const {
    const Metrics m = metrics(size_);
    // The width is never less than the height: at regular size a 40-pixel title gives max(40 + 24,
    // 28) = 64 by 28, and a one-letter title still gives a square button.
    return {std::max(contentWidth() + 2 * m.padding, m.height), m.height};
}

int PushButton::contentWidth() const {
    int width = QFontMetrics(font()).horizontalAdvance(withoutMnemonicMarks(text()));
    // The icon spacing counts only when a title follows the icon; an icon-only button is just the
    // icon's width.
    if (!icon().isNull()) width += iconSize().width() + (text().isEmpty() ? 0 : kIconSpacing);
    return width;
}

// The minimum equals the preferred size, so a layout cannot squeeze the title.
QSize PushButton::minimumSizeHint() const { return sizeHint(); }

Color PushButton::fillColor(const Palette& theme) const {
    const SystemColors system = systemColors(theme);
    switch (style_) {
        case ButtonStyle::borderedProminent:
            // White text on the theme's red, darkened until the text reads.
            if (destructive_) return readableOn(system.red, {Color::white()});
            return tint_.value_or(theme.accent);
        // Unlike the other styles, the bordered fill comes from the widget's QPalette, not the
        // theme Palette.
        case ButtonStyle::bordered: return fromQColor(palette().color(QPalette::Button));
        case ButtonStyle::plain: return theme.surfaceBackground;
    }
    return theme.surfaceBackground;
}

Color PushButton::textColorIn(const Palette& theme) const {
    const SystemColors system = systemColors(theme);
    switch (style_) {
        case ButtonStyle::borderedProminent:
            // The destructive prominent title is plain white, the colour its red fill was darkened
            // against in fillColor.
            return destructive_ ? Color::white() : foregroundOn(theme, fillColor(theme));
        case ButtonStyle::bordered:
            return destructive_ ? readableOn(system.red, {fillColor(theme)}) : theme.primaryText;
        case ButtonStyle::plain:
            if (destructive_) return system.red;
            // A plain button has no fill, so a custom tint is made readable against the theme's
            // surfaces instead.
            return tint_ ? readableOn(*tint_, surfaces(theme)) : system.accentText;
    }
    return theme.primaryText;
}

QColor PushButton::textColor() const { return toQColor(textColorIn(ThemeScope::resolve(this))); }

void PushButton::paintEvent(QPaintEvent*) {
    const Palette theme = ThemeScope::resolve(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A disabled button keeps its normal colours but paints everything at 45% opacity.
    if (!isEnabled()) painter.setOpacity(0.45);

    // The half-pixel inset puts the 1-pixel border on pixel centres. The radius is capped at 7, so
    // only buttons under about 14 pixels tall become pills.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const double radius = std::min(7.0, r.height() / 2);
    const bool pressed = isDown();
    QPainterPath path;
    path.addRoundedRect(r, radius, radius);
    QColor textColor = toQColor(textColorIn(theme));

    switch (style_) {
        case ButtonStyle::borderedProminent: {
            QColor fill = toQColor(fillColor(theme));
            // A pressed button is darkened a little more for the prominent style (115) than for
            // the bordered one (110).
            if (pressed) fill = fill.darker(115);
            painter.fillPath(path, fill);
            break;
        }
        case ButtonStyle::bordered: {
            QColor fill = toQColor(fillColor(theme));
            if (pressed) fill = fill.darker(110);
            painter.fillPath(path, fill);
            painter.setPen(QPen(toQColor(theme.primaryText.opacity(0.14)), 1));
            painter.drawPath(path);
            break;
        }
        case ButtonStyle::plain:
            // A plain button has no fill to darken, so pressing it fades the title to 70% alpha
            // instead.
            if (pressed) textColor.setAlphaF(0.7f);
            break;
    }
    // The ring is inset by one pixel and its radius reduced by one, so it follows the button's
    // outline inside the edge. Plain buttons get no ring.
    if (hasFocus() && style_ != ButtonStyle::plain) {
        painter.setPen(QPen(toQColor(systemColors(theme).focusRing), 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(r.adjusted(1, 1, -1, -1), radius - 1, radius - 1);
    }

    QRectF content = r;
    Qt::Alignment alignment = Qt::AlignCenter;
    if (!icon().isNull()) {
        // Icon and text are centred together.
        const QSize is = iconSize();
        // The block starts half the content width left of centre. The title is then left-aligned
        // from just past the icon and spacing, so icon and title stay centred as one.
        const double x = r.center().x() - contentWidth() / 2.0;
        const QRectF iconRect(x, r.center().y() - is.height() / 2.0, is.width(), is.height());
        icon().paint(&painter, iconRect.toRect());
        content.setLeft(iconRect.right() + kIconSpacing);
        alignment = Qt::AlignLeft | Qt::AlignVCenter;
    }
    painter.setPen(textColor);
    // Drawn as the title reads, as QPushButton and assistive technology show it.
    painter.drawText(content, alignment, withoutMnemonicMarks(text()));
}

// An auto-repeat is ignored, so holding Return clicks only once. The event is accepted before the
// click so it goes no further up the widget's parents.
bool clickOnReturn(QAbstractButton* button, QKeyEvent* event) {
    if ((event->key() != Qt::Key_Return && event->key() != Qt::Key_Enter) || event->isAutoRepeat()) return false;
    event->accept();
    button->click();
    return true;
}

}  // namespace platform::ui
