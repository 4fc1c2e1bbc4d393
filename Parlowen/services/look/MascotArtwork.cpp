/*
 * Draws the mascot from Qt vector shapes for each image name and registers those painters with the
 * shared icon registry. lookFor reads substrings of a name into a Look: eye style, prop, portrait
 * or scene framing, and variant. registerMascotArtwork stores one painter per distinct name with
 * its Look captured, and paintQuon renders that Look into whatever rectangle the registry asks
 * for. Registration must happen before a pose is looked up: mascotPixmap calls ensureMascotArtwork
 * first, and std::call_once turns every later call into a no-op.
 */
#include "Parlowen/services/look/MascotArtwork.h"

#include <mutex>
#include <string>

#include <QPainter>
#include <QPainterPath>

#include "Parlowen/services/look/BrandColors.h"
#include "platform/ui/IconRegistry.h"
#include "platform/ui/ThemeScope.h"

namespace parlowen {
namespace {

using platform::ui::toQColor;

enum class Eyes { open, closed, up, side, wide };
enum class Prop { none, mic, notepad, book, thought, zzz, sparkle };

// Drawing choices parsed from one image name. Variant 2 also mirrors the mic, notepad, thought
// bubble and zzz into the left half.
struct Look {
    Eyes eyes = Eyes::open;
    Prop prop = Prop::none;
    bool portrait = false;  // a closer, larger face
    bool scene = false;     // a backdrop behind the mascot
    int variant = 0;        // small differences between members of a family
};

bool has(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

Look lookFor(const std::string& name) {
    Look look;
    // The first matching group wins. "notetaking-side" has no "-2", "engaged" or "tall", but it
    // contains "side", so it gets 2. "quon-idle-2" gets 1, "quon-thinking-cute" gets 3, and
    // "quon-idle-1" matches nothing and stays 0.
    look.variant = has(name, "-2") || has(name, "engaged") || has(name, "tall") ? 1
                   : has(name, "-3") || has(name, "classic") || has(name, "side") ? 2
                   : has(name, "cute") ? 3
                                       : 0;
    // The checks run in order, so later ones overwrite earlier ones: a portrait name resets the
    // eyes and a scene name resets the prop.
    if (has(name, "listening")) look.prop = Prop::mic;
    if (has(name, "notetaking")) look.prop = Prop::notepad;
    if (has(name, "reading")) look.prop = Prop::book, look.eyes = Eyes::side;
    if (has(name, "thinking")) look.prop = Prop::thought, look.eyes = Eyes::up;
    // "idle" names share the dozing look, with closed eyes and the zzz prop.
    if (has(name, "dozing") || has(name, "idle")) look.eyes = Eyes::closed, look.prop = Prop::zzz;
    if (has(name, "portrait")) {
        look.portrait = true;
        // "quon-portrait-direct" matches neither word, so it keeps open eyes.
        look.eyes = has(name, "upward") ? Eyes::up : has(name, "curious") ? Eyes::wide : Eyes::open;
    }
    if (has(name, "scene")) {
        look.scene = true;
        look.prop = has(name, "mic") ? Prop::mic : has(name, "papers") ? Prop::notepad : Prop::sparkle;
    }
    return look;
}

void paintQuon(QPainter& p, const QRectF& bounds, const Look& look) {
    // All geometry is in fractions of s, the shorter side, inside a square centred in bounds. For
    // 200×100 bounds, s is 100 and o is (50, 0), so at(0.5, 0.5) lands on (100, 50).
    const double s = std::min(bounds.width(), bounds.height());
    const QPointF o(bounds.center().x() - s / 2, bounds.center().y() - s / 2);
    auto at = [&](double x, double y) { return o + QPointF(x * s, y * s); };
    auto box = [&](double x, double y, double w, double h) { return QRectF(at(x, y), QSizeF(w * s, h * s)); };
    // The outer save and restore leave the caller's pen, brush, font and hints as they were.
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);

    if (look.scene) {
        QPainterPath backdrop;
        backdrop.addRoundedRect(box(0.02, 0.02, 0.96, 0.96), 0.12 * s, 0.12 * s);
        p.fillPath(backdrop, toQColor(brandLinen()));
        // The hill ellipse runs past the square (x from -0.2 to 1.2). Clipping cuts it to the
        // rounded backdrop, and the inner restore drops the clip before the mascot is drawn.
        p.save();
        p.setClipPath(backdrop);
        p.setBrush(toQColor(brandSage().opacity(0.55)));
        p.drawEllipse(box(-0.2, 0.72, 1.4, 0.6));
        p.restore();
    }

    // Portraits enlarge the mascot about (cx, cy), and scenes shrink it so the backdrop shows
    // around it.
    const double scale = look.portrait ? 1.25 : look.scene ? 0.8 : 1.0;
    const double cx = 0.5, cy = look.portrait ? 0.6 : 0.58;
    // Offsets and sizes are relative to the body centre and scaled together. At scale 1, body(0,
    // 0, 0.62, 0.56) becomes box(0.19, 0.30, 0.62, 0.56).
    auto body = [&](double dx, double dy, double w, double h) {
        return box(cx + (dx - w / 2) * scale, cy + (dy - h / 2) * scale, w * scale, h * scale);
    };

    // Ears, body, belly.
    p.setBrush(toQColor(brandAmberDeep()));
    p.drawEllipse(body(-0.2, -0.24, 0.16, 0.16));
    p.drawEllipse(body(0.2, -0.24, 0.16, 0.16));
    p.setBrush(toQColor(brandAmber()));
    p.drawEllipse(body(0, 0, 0.62, 0.56));
    p.setBrush(toQColor(brandCream().opacity(0.85)));
    p.drawEllipse(body(0, 0.12, 0.34, 0.26));

    // Eyes.
    const QColor ink = toQColor(brandInk());
    // Each pass draws one eye and its cheek, left for -1 and right for +1.
    for (double side : {-1.0, 1.0}) {
        const QRectF eye = body(0.1 * side, -0.06, 0.07, 0.07);
        switch (look.eyes) {
            case Eyes::closed:
                // The width never drops below 1 px, so tiny icons keep the stroke. With s = 32 at
                // scale 1, 0.576 becomes 1.
                p.setPen(QPen(ink, std::max(1.0, 0.018 * s * scale), Qt::SolidLine, Qt::RoundCap));
                p.setBrush(Qt::NoBrush);
                // Qt arc angles are in sixteenths of a degree, so this spans 200° to 340°, the
                // lower curve of the eye box.
                p.drawArc(eye, 200 * 16, 140 * 16);
                // The pen goes back to none because the later fills are drawn without an outline.
                p.setPen(Qt::NoPen);
                break;
            case Eyes::wide:
                p.setBrush(Qt::white);
                // The white is grown and the pupil shrunk by 0.01 s on each side. Only portraits
                // reach this case, at scale 1.25: a 0.0875 s eye box gives a 0.1075 s white and a
                // 0.0675 s pupil.
                p.drawEllipse(eye.adjusted(-0.01 * s, -0.01 * s, 0.01 * s, 0.01 * s));
                p.setBrush(ink);
                p.drawEllipse(eye.adjusted(0.01 * s, 0.01 * s, -0.01 * s, -0.01 * s));
                break;
            default: {
                QRectF pupil = eye;
                // The up and side eyes move the whole pupil, and its highlight with it, by 0.012
                // s. Open eyes stay centred.
                if (look.eyes == Eyes::up) pupil.translate(0, -0.012 * s);
                if (look.eyes == Eyes::side) pupil.translate(0.012 * s, 0.01 * s);
                p.setBrush(ink);
                p.drawEllipse(pupil);
                p.setBrush(Qt::white);
                // The highlight is 30 % of the pupil's size, set 55 % across and 20 % down from
                // its top left.
                p.drawEllipse(QRectF(pupil.topLeft() + QPointF(pupil.width() * 0.55, pupil.height() * 0.2),
                                     pupil.size() * 0.3));
            }
        }
        p.setBrush(toQColor(brandCoral().opacity(0.55)));
        p.drawEllipse(body(0.19 * side, 0.03, 0.07, 0.04));
    }
    // Mouth.
    p.setPen(QPen(ink, std::max(1.0, 0.014 * s * scale), Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    // The mouth uses the same lower arc as a closed eye, in a smaller box.
    p.drawArc(body(0, -0.01, 0.06, 0.05), 200 * 16, 140 * 16);
    p.setPen(Qt::NoPen);

    // px reflects x about 0.5 for variant 2. The mic's 0.78 becomes 0.22, so it moves to the left
    // of the face.
    const double mirror = look.variant == 2 ? -1 : 1;
    auto px = [&](double x) { return 0.5 + (x - 0.5) * mirror; };
    switch (look.prop) {
        case Prop::none: break;
        case Prop::mic: {
            const double x = px(look.variant == 1 ? 0.8 : 0.78);
            p.setBrush(ink);
            p.drawRoundedRect(box(x - 0.05, 0.46, 0.1, 0.16), 0.05 * s, 0.05 * s);
            p.drawRect(box(x - 0.008, 0.62, 0.016, 0.14));
            p.drawRoundedRect(box(x - 0.06, 0.76, 0.12, 0.025), 0.01 * s, 0.01 * s);
            break;
        }
        case Prop::notepad: {
            // Variant 1 makes the pad taller and starts it higher: top 0.52 and height 0.3 instead
            // of 0.6 and 0.22. Both end at 0.82.
            const QRectF pad = box(px(0.7) - 0.1, look.variant == 1 ? 0.52 : 0.6, 0.2, look.variant == 1 ? 0.3 : 0.22);
            p.setBrush(toQColor(brandCream()));
            p.setPen(QPen(toQColor(brandInk().opacity(0.5)), std::max(1.0, 0.01 * s)));
            p.drawRoundedRect(pad, 0.02 * s, 0.02 * s);
            for (int i = 1; i <= 3; ++i) {
                // The three rules sit at 1/4.5, 2/4.5 and 3/4.5 of the pad height, which leaves a
                // deeper margin below the last one.
                const double y = pad.top() + pad.height() * i / 4.5;
                p.drawLine(QPointF(pad.left() + pad.width() * 0.15, y), QPointF(pad.right() - pad.width() * 0.15, y));
            }
            p.setPen(Qt::NoPen);
            break;
        }
        case Prop::book: {
            p.setBrush(toQColor(brandMoss()));
            p.drawRoundedRect(box(0.3, 0.7, 0.4, 0.16), 0.02 * s, 0.02 * s);
            p.setBrush(toQColor(brandCream()));
            p.drawRect(box(0.32, 0.71, 0.17, 0.13));
            p.drawRect(box(0.51, 0.71, 0.17, 0.13));
            break;
        }
        case Prop::thought: {
            p.setBrush(toQColor(brandInk().opacity(0.35)));
            const double x = px(look.variant == 3 ? 0.76 : 0.8);
            p.drawEllipse(box(x - 0.02, 0.26, 0.04, 0.04));
            p.drawEllipse(box(x + 0.01, 0.17, 0.06, 0.06));
            // The largest bubble moves down by 0.02 per variant step, so it starts at 0.04 for
            // variant 0 and at 0.10 for variant 3.
            p.drawEllipse(box(x + 0.04, 0.04 + 0.02 * look.variant, 0.1, 0.09));
            break;
        }
        case Prop::zzz: {
            QFont f = p.font();
            // The pixel size is 12 % of s with a floor of 6. At s = 32, 3.84 rounds up to the
            // floor.
            f.setPixelSize(std::max(6, int(0.12 * s)));
            f.setBold(true);
            p.setFont(f);
            p.setPen(toQColor(brandInk().opacity(0.45)));
            // Variant 0 shows "zz"; every other variant shows a single "z".
            p.drawText(box(px(0.72) - 0.1, 0.12 + 0.04 * look.variant, 0.2, 0.16), Qt::AlignCenter,
                       look.variant ? QStringLiteral("z") : QStringLiteral("zz"));
            p.setPen(Qt::NoPen);
            break;
        }
        case Prop::sparkle: {
            p.setBrush(toQColor(brandAmberDeep()));
            // Each tuple gives a centre and radius, turned into a bounding box. Sparkles are never
            // mirrored.
            for (auto [x, y, r] : {std::tuple{0.2, 0.2, 0.035}, std::tuple{0.8, 0.16, 0.05}, std::tuple{0.86, 0.36, 0.025}})
                p.drawEllipse(box(x - r, y - r, 2 * r, 2 * r));
            break;
        }
    }
    p.restore();
}

}  // namespace

void registerMascotArtwork(platform::ui::IconRegistry& icons) {
    for (std::string_view name : mascotAssetNames()) {
        const std::string key(name);
        const Look look = lookFor(key);
        // The Look is parsed once per name and captured by value, so each painter keeps its own
        // copy after the loop moves on.
        icons.registerPainter(key, [look](QPainter& p, const QRectF& r) { paintQuon(p, r, look); });
    }
}

void ensureMascotArtwork() {
    static std::once_flag once;
    // std::call_once runs the registration exactly once, even when the first calls come from
    // several threads at once.
    std::call_once(once, [] { registerMascotArtwork(platform::ui::IconRegistry::shared()); });
}

QPixmap mascotPixmap(QuonKind kind, QSize size, qreal dpr) {
    // Registration must precede the lookup, or the registry would have no painter for the name.
    ensureMascotArtwork();
    return platform::ui::IconRegistry::shared().pixmap(std::string(assetName(kind)), size, dpr);
}

}  // namespace parlowen
