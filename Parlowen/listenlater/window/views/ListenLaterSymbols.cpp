/*
 * Paints a QR-like tile for the "qrcode" symbol, builds a thin accent-tinted divider widget, and
 * hooks the tile into the shared icon registry. ensureListenLaterSymbols is the entry point:
 * std::call_once guards the registry step, while the mascot artwork step runs on every call.
 */
#include "Parlowen/listenlater/window/views/ListenLaterSymbols.h"

#include <mutex>

#include <QLabel>
#include <QPainter>
#include <QPainterPath>

#include "Parlowen/services/look/MascotArtwork.h"
#include "Parlowen/services/look/BrandColors.h"
#include "platform/ui/Contrast.h"
#include "platform/ui/IconRegistry.h"
#include "platform/ui/ThemeScope.h"

namespace parlowen {

namespace {

// A QR-like tile: three finder squares and a scatter of modules.
void paintQRCode(QPainter& p, const QRectF& r) {
    // The tile is the largest square that fits r, centred in it, and split into a 21-by-21 grid of
    // m-sized modules; for a 42×30 rect at the origin, s is 30, m is about 1.43 and o.x is 21 − 15
    // = 6.
    const double s = std::min(r.width(), r.height());
    const double m = s / 21;
    const QPointF o(r.center().x() - s / 2, r.center().y() - s / 2);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    // Each finder is a 7-module ring around a 5-module hole, plus a solid 3-module centre; origins
    // 0 and 14 put finders flush with three corners, since 14 + 7 = 21.
    auto finder = [&](int col, int row) {
        QPainterPath ring;
        ring.addRect(QRectF(o.x() + col * m, o.y() + row * m, 7 * m, 7 * m));
        QPainterPath hole;
        hole.addRect(QRectF(o.x() + (col + 1) * m, o.y() + (row + 1) * m, 5 * m, 5 * m));
        p.drawPath(ring.subtracted(hole));
        p.drawRect(QRectF(o.x() + (col + 2) * m, o.y() + (row + 2) * m, 3 * m, 3 * m));
    };
    finder(0, 0);
    finder(14, 0);
    finder(0, 14);
    for (int row = 0; row < 21; ++row)
        for (int col = 0; col < 21; ++col) {
            // The skipped blocks also cover the one-module gap beside each finder; outside them,
            // for example, row 0 col 10 gives 30 % 5 = 0 and is drawn, while col 8 gives 24 % 5 =
            // 4 and is not.
            const bool inFinder = (row < 8 && col < 8) || (row < 8 && col > 12) || (row > 12 && col < 8);
            if (!inFinder && ((row * 7 + col * 3 + row * col) % 5 < 2)) p.drawRect(QRectF(o.x() + col * m, o.y() + row * m, m, m));
        }
}

}  // namespace

QWidget* accentDivider(const platform::ui::Color& accent) {
    auto* line = new QWidget;
    line->setObjectName("divider");
    line->setFixedHeight(1);
    // Without autoFillBackground the palette's Window colour would not be painted into the
    // one-pixel strip.
    line->setAutoFillBackground(true);
    QPalette p = line->palette();
    p.setColor(QPalette::Window, platform::ui::toQColor(platform::ui::composite(accent.opacity(0.15), brandCream())));
    line->setPalette(p);
    return line;
}

void ensureListenLaterSymbols() {
    static std::once_flag once;
    // Repeated or concurrent calls register the painter a single time; ensureMascotArtwork sits
    // outside this guard and runs on each call.
    std::call_once(once, [] {
        auto& icons = platform::ui::IconRegistry::shared();
        icons.registerPainter("qrcode", paintQRCode);
    });
    ensureMascotArtwork();
}

}  // namespace parlowen
