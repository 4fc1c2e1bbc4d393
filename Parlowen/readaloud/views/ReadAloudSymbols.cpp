/*
 * Vector painters for the read-aloud panel's symbols, registered under symbol names in the shared
 * IconRegistry. Each painter draws black shapes scaled to the shorter side of the rectangle it is
 * given, so a square icon keeps its proportions in a wider rect. ensureReadAloudSymbols registers
 * all of them under a call_once, so repeated calls, from any thread, register only once.
 * registerIfFree keeps any painter already registered and any icon the registry sources from a
 * file or the theme.
 */
#include "Parlowen/readaloud/views/ReadAloudSymbols.h"

#include <mutex>

#include <QFont>
#include <QPainter>
#include <QPainterPath>

#include "platform/ui/IconRegistry.h"

namespace parlowen {
namespace {

// The font's pixel size is the shorter side times `scale`, never below 4. For example, a 20 x 24
// rect at 0.42 gives 8 px.
void paintText(QPainter& p, const QRectF& r, const QString& text, double scale) {
    QFont font = p.font();
    font.setBold(true);
    font.setPixelSize(std::max(4, static_cast<int>(std::min(r.width(), r.height()) * scale)));
    p.setFont(font);
    p.setPen(Qt::black);
    p.drawText(r, Qt::AlignCenter, text);
}

// A circular arrow round a number: back turns anticlockwise, forward clockwise.
void paintSeek(QPainter& p, const QRectF& r, const QString& seconds, bool forward) {
    // The circle uses 92% of the shorter side, centered in the rect.
    const double side = std::min(r.width(), r.height()) * 0.92;
    const QRectF circle(r.center().x() - side / 2, r.center().y() - side / 2, side, side);
    p.setPen(QPen(Qt::black, std::max(1.0, side / 12), Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    // The ring is inset by one pen width from the circle, so the round-capped stroke stays inside
    // it.
    const QRectF ring = circle.adjusted(side / 12, side / 12, -side / 12, -side / 12);
    // Qt angles are in sixteenths of a degree, counted anticlockwise from three o'clock. Forward
    // runs 120° to 60° anticlockwise; back runs 60° to 120° clockwise. Either way the arc leaves a
    // 60° gap centered at the top, where the arrowhead sits.
    p.drawArc(ring, forward ? 120 * 16 : 60 * 16, forward ? 300 * 16 : -300 * 16);
    // The arrowhead is a triangle at the top of the ring with a base of 1.6 x a. It points right
    // for forward and left for back.
    const QPointF tip(ring.center().x(), ring.top());
    const double a = side / 6;
    QPainterPath head;
    head.moveTo(tip + QPointF(forward ? a : -a, 0));
    head.lineTo(tip + QPointF(0, -a * 0.8));
    head.lineTo(tip + QPointF(0, a * 0.8));
    head.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    p.drawPath(head);
    // The number sits inside the ring, at 42% of its size.
    paintText(p, ring, seconds, 0.42);
}

// Shell, head and two legs; the shell is the top half of an ellipse, swept clockwise from 180° and
// closed along its base.
void paintTortoise(QPainter& p, const QRectF& r) {
    const double s = std::min(r.width(), r.height());
    const QPointF c = r.center();
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    QPainterPath shell;
    shell.moveTo(c.x() - s * 0.38, c.y() + s * 0.12);
    shell.arcTo(QRectF(c.x() - s * 0.38, c.y() - s * 0.3, s * 0.7, s * 0.84), 180, -180);
    shell.closeSubpath();
    p.drawPath(shell);
    p.drawEllipse(QPointF(c.x() + s * 0.4, c.y() + s * 0.02), s * 0.1, s * 0.09);
    p.drawRect(QRectF(c.x() - s * 0.3, c.y() + s * 0.12, s * 0.1, s * 0.16));
    p.drawRect(QRectF(c.x() + s * 0.12, c.y() + s * 0.12, s * 0.1, s * 0.16));
}

void paintHare(QPainter& p, const QRectF& r) {
    const double s = std::min(r.width(), r.height());
    const QPointF c = r.center();
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    p.drawEllipse(QPointF(c.x() - s * 0.08, c.y() + s * 0.14), s * 0.3, s * 0.2);
    p.drawEllipse(QPointF(c.x() + s * 0.25, c.y() - s * 0.02), s * 0.13, s * 0.12);
    // The ears rotate about a point above the head: the first at -20° and the second at +10°,
    // since rotations add. restore() then undoes the transform for later painting.
    p.save();
    p.translate(c.x() + s * 0.24, c.y() - s * 0.2);
    p.rotate(-20);
    p.drawEllipse(QPointF(0, -s * 0.12), s * 0.05, s * 0.18);
    p.rotate(30);
    p.drawEllipse(QPointF(0, -s * 0.12), s * 0.05, s * 0.18);
    p.restore();
}

// Three stroked lines at 22%, 42% and 62% of the side, the last one shorter, plus a plus sign at
// the lower right.
void paintTextAppend(QPainter& p, const QRectF& r) {
    const double s = std::min(r.width(), r.height());
    p.setPen(QPen(Qt::black, std::max(1.0, s / 9), Qt::SolidLine, Qt::RoundCap));
    for (int i = 0; i < 3; ++i) {
        const double y = r.top() + s * (0.22 + 0.2 * i);
        p.drawLine(QPointF(r.left() + s * 0.12, y), QPointF(r.left() + s * (i == 2 ? 0.5 : 0.88), y));
    }
    const QPointF plus(r.left() + s * 0.74, r.top() + s * 0.72);
    p.drawLine(plus - QPointF(s * 0.15, 0), plus + QPointF(s * 0.15, 0));
    p.drawLine(plus - QPointF(0, s * 0.15), plus + QPointF(0, s * 0.15));
}

// Only names that nothing supplies yet get a painter, so a file, theme or earlier painter always
// wins over these drawings.
void registerIfFree(platform::ui::IconRegistry& icons, const char* name, platform::ui::IconRegistry::Painter painter) {
    if (icons.hasPainter(name) || icons.sourceOf(name) == platform::ui::IconRegistry::Source::file ||
        icons.sourceOf(name) == platform::ui::IconRegistry::Source::theme)
        return;
    icons.registerPainter(name, std::move(painter));
}

}  // namespace

void ensureReadAloudSymbols() {
    // std::call_once runs the registration once, even if several threads call this at the same
    // time.
    static std::once_flag once;
    std::call_once(once, [] {
        auto& icons = platform::ui::IconRegistry::shared();
        registerIfFree(icons, "gobackward.15", [](QPainter& p, const QRectF& r) { paintSeek(p, r, "15", false); });
        registerIfFree(icons, "goforward.30", [](QPainter& p, const QRectF& r) { paintSeek(p, r, "30", true); });
        registerIfFree(icons, "tortoise.fill", paintTortoise);
        registerIfFree(icons, "hare.fill", paintHare);
        registerIfFree(icons, "text.append", paintTextAppend);
        registerIfFree(icons, "number", [](QPainter& p, const QRectF& r) { paintText(p, r, "#", 0.9); });
        registerIfFree(icons, "chevron.left.forwardslash.chevron.right",
                       [](QPainter& p, const QRectF& r) { paintText(p, r, "</>", 0.6); });
    });
}

}  // namespace parlowen
