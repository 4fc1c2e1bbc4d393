/*
 * Widgets take their colour from the theme scope around them instead of a fixed palette.
 * SymbolLabel renders a named template icon tinted by a function of the resolved palette;
 * ThemedLabel sets its text colour the same way. Both recompute when shown and when their palette
 * changes.
 */
#include "platform/ui/SymbolLabel.h"

#include <QEvent>
#include <QVBoxLayout>

#include "platform/ui/IconRegistry.h"
#include "platform/ui/ThemeScope.h"

namespace platform::ui {

SymbolLabel::SymbolLabel(std::string symbol, int size, Tint tint, QWidget* parent)
    : QLabel(parent), symbol_(std::move(symbol)), size_(size), tint_(std::move(tint)) {
    // A fixed square of `size`, the same size the pixmap is rendered at.
    setFixedSize(size, size);
    setAlignment(Qt::AlignCenter);
    redraw();
}

void SymbolLabel::setSymbol(std::string symbol, Tint tint) {
    symbol_ = std::move(symbol);
    tint_ = std::move(tint);
    setAccessibleName(QString::fromStdString(symbol_));
    redraw();
}

QColor SymbolLabel::tintColor() const { return toQColor(tint_(ThemeScope::resolve(this))); }

void SymbolLabel::redraw() {
    // Rendered at the widget's current device pixel ratio with the tint resolved now; it changes
    // only on the calls and events below.
    setPixmap(IconRegistry::shared().templatePixmap(symbol_, {size_, size_}, tintColor(), devicePixelRatioF()));
}

void SymbolLabel::showEvent(QShowEvent* event) {
    QLabel::showEvent(event);
    // Redrawn on show because the palette resolved for the label may differ from the one at
    // construction, before it was placed in a window.
    redraw();
}

void SymbolLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) redraw();
}

// Keeps the symbol at the top centre of a fixed-width column; the stretch below holds it at the
// top when the column grows taller.
QWidget* symbolColumn(QWidget* symbol, int width, int topInset) {
    auto* column = new QWidget;
    column->setFixedWidth(width);
    auto* box = new QVBoxLayout(column);
    box->setContentsMargins(0, topInset, 0, 0);
    box->addWidget(symbol, 0, Qt::AlignHCenter | Qt::AlignTop);
    box->addStretch(1);
    return column;
}

ThemedLabel::ThemedLabel(const QString& text, Ink ink, QWidget* parent) : QLabel(text, parent), ink_(std::move(ink)) {
    // The ink goes in WindowText; without this a label inside a button
    // would draw in the button's text colour instead.
    setForegroundRole(QPalette::WindowText);
    restyle();
}

QColor ThemedLabel::inkColor() const { return toQColor(ink_(ThemeScope::resolve(this))); }

void ThemedLabel::setInk(Ink ink) {
    ink_ = std::move(ink);
    restyle();
}

void ThemedLabel::restyle() {
    // The flag marks the palette change that setPalette raises itself, so changeEvent does not
    // call restyle again from inside restyle.
    restyling_ = true;
    QPalette pal = palette();
    pal.setColor(QPalette::WindowText, inkColor());
    setPalette(pal);
    restyling_ = false;
}

void ThemedLabel::showEvent(QShowEvent* event) {
    // Restyled before the base show handling so the first paint uses the current ink.
    restyle();
    QLabel::showEvent(event);
}

void ThemedLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::PaletteChange && !restyling_) restyle();
}

}  // namespace platform::ui
