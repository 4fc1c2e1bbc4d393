/*
 * Supplies shared building blocks for the preference tabs: two vector symbols drawn with QPainter
 * and registered by name in the shared IconRegistry, a secondary-colour wrapping label, a
 * title-over-caption stack built from that label, and SelectableCard, a button that paints its own
 * rounded frame around any content widget. The symbols are available only after ensureTabSymbols
 * has run. A card's selected state is separate from QAbstractButton's checked state and changes
 * only through setSelected, which repaints.
 */
#include "Parlowen/preferences/views/TabWidgets.h"

#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "platform/ui/Buttons.h"
#include "platform/ui/Fonts.h"
#include "platform/ui/IconRegistry.h"
#include "platform/ui/ThemeScope.h"

namespace parlowen::tabviews {

using namespace platform::ui;

namespace {

// A hare: body, head, two long ears, a tail.
void paintHare(QPainter& p, const QRectF& r) {
    // Draws into the largest square centred in r. For a 100×60 rect, s is 60 and o sits 30 left of
    // and 30 above the centre, so every fraction below scales with that square.
    const double s = std::min(r.width(), r.height());
    const QPointF o(r.center().x() - s / 2, r.center().y() - s / 2);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    p.drawEllipse(QRectF(o.x() + s * 0.12, o.y() + s * 0.48, s * 0.56, s * 0.36));  // body
    p.drawEllipse(QRectF(o.x() + s * 0.56, o.y() + s * 0.36, s * 0.28, s * 0.26));  // head
    p.save();
    // The ears are drawn around a pivot near the top of the head: rotating by -12 and then by 22
    // leaves the second ear at a net +10 degrees, and restore returns to the unrotated frame for
    // the tail and paw.
    p.translate(o.x() + s * 0.66, o.y() + s * 0.40);
    p.rotate(-12);
    p.drawRoundedRect(QRectF(-s * 0.05, -s * 0.34, s * 0.10, s * 0.36), s * 0.05, s * 0.05);
    p.rotate(22);
    p.drawRoundedRect(QRectF(s * 0.02, -s * 0.32, s * 0.10, s * 0.34), s * 0.05, s * 0.05);
    p.restore();
    p.drawEllipse(QRectF(o.x() + s * 0.04, o.y() + s * 0.52, s * 0.14, s * 0.14));  // tail
    p.drawRoundedRect(QRectF(o.x() + s * 0.50, o.y() + s * 0.78, s * 0.20, s * 0.08), s * 0.04, s * 0.04);  // paw
}

// Two filled quotation marks.
void paintQuote(QPainter& p, const QRectF& r) {
    const double s = std::min(r.width(), r.height());
    const QPointF o(r.center().x() - s / 2, r.center().y() - s / 2);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    // Each mark is a circle of diameter 0.30s plus a tail that starts at the circle's right edge,
    // curves down to (x+0.04, 0.78) and closes back through (x+0.10, 0.50).
    for (double x : {0.14, 0.54}) {
        p.drawEllipse(QRectF(o.x() + s * x, o.y() + s * 0.26, s * 0.30, s * 0.30));
        QPainterPath tail;
        tail.moveTo(o.x() + s * (x + 0.30), o.y() + s * 0.42);
        tail.quadTo(o.x() + s * (x + 0.28), o.y() + s * 0.72, o.x() + s * (x + 0.04), o.y() + s * 0.78);
        tail.lineTo(o.x() + s * (x + 0.10), o.y() + s * 0.50);
        tail.closeSubpath();
        p.drawPath(tail);
    }
}

}  // namespace

void ensureTabSymbols() {
    auto& icons = IconRegistry::shared();
    // Registration happens only when the name is absent, so repeated calls leave an existing
    // painter in place.
    if (!icons.hasPainter("hare.fill")) icons.registerPainter("hare.fill", paintHare);
    if (!icons.hasPainter("text.quote")) icons.registerPainter("text.quote", paintQuote);
}

QLabel* caption(std::string_view text, bool small) {
    auto* label = new QLabel(q(text));
    label->setWordWrap(true);
    label->setFont(systemFont(small ? TextStyle::caption : TextStyle::callout));
    // PlaceholderText gives the secondary colour, and NoTextInteraction stops the text from being
    // selected or from taking clicks.
    label->setForegroundRole(QPalette::PlaceholderText);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    return label;
}

QWidget* titleOverCaption(std::string_view title, std::string_view text, const char* name) {
    auto* w = new QWidget;
    w->setObjectName(name);
    auto* box = new QVBoxLayout(w);
    // Zero margins leave the spacing around the stack to whatever layout it is placed in; the
    // children are named "title" and "caption" so they can be found by object name.
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(2);
    auto* t = new QLabel(q(title));
    t->setObjectName("title");
    t->setFont(systemFont(TextStyle::callout));
    t->setWordWrap(true);
    auto* c = caption(text);
    c->setObjectName("caption");
    box->addWidget(t);
    box->addWidget(c);
    return w;
}

SelectableCard::SelectableCard(QWidget* content, bool selected, QWidget* parent)
    : QAbstractButton(parent), selected_(selected) {
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(12, 12, 12, 12);
    box->addWidget(content);
    // The content ignores the mouse, so presses reach the card and it emits clicked wherever it is
    // hit.
    content->setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void SelectableCard::setSelected(bool selected) {
    selected_ = selected;
    // Only schedules a repaint; no signal is emitted.
    update();
}

void SelectableCard::keyPressEvent(QKeyEvent* event) {
    // When clickOnReturn does not report the key as handled, QAbstractButton handles it, and that
    // base handler answers Space.
    if (!clickOnReturn(this, event)) QAbstractButton::keyPressEvent(event);
}

void SelectableCard::paintEvent(QPaintEvent*) {
    const Palette theme = ThemeScope::resolve(this);
    const SystemColors system = systemColors(theme);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double width = selected_ ? 1.5 : 1;
    // Insets by half the pen width so the stroke lies inside the widget: a selected card's 1.5 pen
    // moves each edge in by 0.75.
    QRectF r = QRectF(rect()).adjusted(width / 2, width / 2, -width / 2, -width / 2);
    QPainterPath path;
    path.addRoundedRect(r, 10, 10);
    QColor fill = toQColor(selected_ ? theme.accent : system.controlBackground);
    // The selected fill is the accent at 10% opacity, under a full-strength accent outline.
    if (selected_) fill.setAlphaF(0.1f);
    p.fillPath(path, fill);
    p.setPen(QPen(toQColor(selected_ ? theme.accent : system.separator), width));
    p.drawPath(path);
    if (hasFocus()) {
        // The 2-pixel focus ring is drawn over the outline, inset 1 so it stays inside the widget.
        p.setPen(QPen(toQColor(system.focusRing), 2));
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 10, 10);
    }
}

}  // namespace parlowen::tabviews
