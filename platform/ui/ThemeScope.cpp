/*
 * Keeps a theme palette on a widget as a dynamic property and mirrors it into that widget's Qt
 * palette. Custom painting finds the palette by walking up the parent chain, and standard widgets
 * inherit it through Qt. apply writes both and repaints the subtree, clear removes both, and
 * paletteFor and resolve read them back: the nearest scope wins, and failing that a palette is
 * rebuilt from Qt colours. follow subscribes a widget to a palette stream. Its timed form sends
 * each value after the first through transition, which runs one child animation named
 * themeTransition and reapplies a blended palette on each frame, so paletteFor reports the blend
 * being shown.
 */
#include "platform/ui/ThemeScope.h"

#include <memory>

#include <QEasingCurve>
#include <QPointer>
#include <QVariantAnimation>
#include <QVariant>
#include <QWidget>

#include "platform/ui/Animations.h"

namespace platform::ui {
namespace {

// Dynamic property names: paletteFor reads the first up the parent chain, and contrastExemption
// reads the second on the widget alone.
constexpr const char* kPaletteProperty = "parlowen.themePalette";
constexpr const char* kExemptionProperty = "parlowen.contrastExemption";

// Blends in Color space and converts only the result, for the Qt palette's derived shades.
QColor mix(const Color& a, const Color& b, double t) { return toQColor(Color::mix(a, b, t)); }

}  // namespace
}  // namespace platform::ui

// Registers Palette with QVariant, which fromValue, canConvert and value<Palette> below all need.
Q_DECLARE_METATYPE(platform::ui::Palette)

namespace platform::ui {

// Passes each channel to Qt as a fraction, so Color's red, green, blue and alpha carry the same
// scale that fromRgbF takes.
QColor toQColor(const Color& c) { return QColor::fromRgbF(float(c.red), float(c.green), float(c.blue), float(c.alpha)); }

// Converting with toRgb first lets a colour held in another spec, such as HSV, still yield RGB
// fractions.
Color fromQColor(const QColor& q) {
    const QColor c = q.toRgb();
    return {c.redF(), c.greenF(), c.blueF(), c.alphaF()};
}

// Fills the Active, Inactive and Disabled groups with the same colours. The one difference is the
// Disabled foreground, which takes the secondary colour.
QPalette qtPalette(const Palette& p) {
    QPalette q;
    const QColor surface = toQColor(p.surfaceBackground);
    const QColor text = toQColor(p.primaryText);
    const SystemColors system = systemColors(p);
    // Secondary text, fields and links take the readable system colours.
    const QColor secondary = toQColor(system.secondary);
    const QColor base = toQColor(system.controlBackground);
    const QColor button = toQColor(p.dimSurface);
    // Mid and Dark push the dim surface toward this edge colour, by 25% and 45%, so bevel shades
    // darken on a light theme and lighten on a dark one.
    const Color edge = p.isDark ? Color::white() : Color::black();

    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        q.setColor(group, QPalette::Window, surface);
        q.setColor(group, QPalette::Base, base);
        q.setColor(group, QPalette::AlternateBase, button);
        q.setColor(group, QPalette::Button, button);
        q.setColor(group, QPalette::ToolTipBase, button);
        q.setColor(group, QPalette::Highlight, toQColor(p.accent));
        q.setColor(group, QPalette::HighlightedText, toQColor(p.accentForeground));
        q.setColor(group, QPalette::Link, toQColor(system.accentText));
        q.setColor(group, QPalette::LinkVisited, toQColor(system.accentText));
        q.setColor(group, QPalette::PlaceholderText, secondary);
        // Light and Midlight always move toward white, but only a little on dark themes: 15% and
        // 8% there, against 60% and 30% on light ones.
        q.setColor(group, QPalette::Light, mix(p.dimSurface, Color::white(), p.isDark ? 0.15 : 0.6));
        q.setColor(group, QPalette::Midlight, mix(p.dimSurface, Color::white(), p.isDark ? 0.08 : 0.3));
        q.setColor(group, QPalette::Mid, mix(p.dimSurface, edge, 0.25));
        q.setColor(group, QPalette::Dark, mix(p.dimSurface, edge, 0.45));
        // The shadow is plain black, with alpha 160 of 255 on dark themes and 90 on light ones.
        q.setColor(group, QPalette::Shadow, QColor(0, 0, 0, p.isDark ? 160 : 90));
        const QColor fg = group == QPalette::Disabled ? secondary : text;
        q.setColor(group, QPalette::WindowText, fg);
        q.setColor(group, QPalette::Text, fg);
        q.setColor(group, QPalette::ButtonText, fg);
        // Tooltip text keeps the primary colour even in the Disabled group.
        q.setColor(group, QPalette::ToolTipText, text);
        q.setColor(group, QPalette::BrightText, toQColor(p.accentForeground));
    }
    return q;
}

// Order matters: the property is stored before the repaints below, so widgets that paint from
// paletteFor see the new palette.
void ThemeScope::apply(QWidget* root, const Palette& palette) {
    if (!root) return;
    root->setProperty(kPaletteProperty, QVariant::fromValue(palette));
    root->setPalette(qtPalette(palette));
    // A top-level window fills itself with the Window colour. A nested container keeps whatever
    // fill setting it already had.
    root->setAutoFillBackground(root->isWindow() || root->autoFillBackground());
    // Custom-painted descendants read the scope while painting.
    root->update();
    // findChildren searches recursively, so each descendant is repainted, not only direct
    // children. Qt palette inheritance alone would not repaint widgets that read the property.
    for (auto* child : root->findChildren<QWidget*>()) child->update();
}

void ThemeScope::clear(QWidget* root) {
    if (!root) return;
    // Setting a dynamic property to an invalid QVariant removes it, so paletteFor moves on to the
    // next scope above.
    root->setProperty(kPaletteProperty, QVariant());
    root->setPalette(QPalette());
    root->update();
}

// Starts at the widget itself, so a scope on the widget counts. The innermost scope shadows outer
// ones. A null widget or a chain with no scope gives nullopt.
std::optional<Palette> ThemeScope::paletteFor(const QWidget* widget) {
    for (const QWidget* w = widget; w; w = w->parentWidget()) {
        const QVariant v = w->property(kPaletteProperty);
        if (v.isValid() && v.canConvert<Palette>()) return v.value<Palette>();
    }
    return std::nullopt;
}

// The fallback maps Qt roles back to fields. Secondary text comes from PlaceholderText and the dim
// surface from AlternateBase, matching where qtPalette put them. A null widget reads a default
// QPalette.
Palette ThemeScope::resolve(const QWidget* widget) {
    if (auto p = paletteFor(widget)) return *p;
    const QPalette q = widget ? widget->palette() : QPalette();
    Palette p;
    p.surfaceBackground = fromQColor(q.color(QPalette::Window));
    p.primaryText = fromQColor(q.color(QPalette::WindowText));
    p.secondaryText = fromQColor(q.color(QPalette::PlaceholderText));
    p.accent = fromQColor(q.color(QPalette::Highlight));
    p.accentForeground = fromQColor(q.color(QPalette::HighlightedText));
    p.dimSurface = fromQColor(q.color(QPalette::AlternateBase));
    // Derived rather than read: the dot stroke is the accent at 25% opacity, and darkness means
    // surface luminance below 0.5.
    p.dotStroke = p.accent.opacity(0.25);
    p.isDark = p.surfaceBackground.luminance() < 0.5;
    return p;
}

Subscription ThemeScope::follow(QWidget* root, Stream<Palette> palettes) {
    // QPointer turns null when the widget is destroyed, so values delivered afterwards are dropped
    // instead of touching a dead widget.
    QPointer<QWidget> target(root);
    return palettes.subscribe([target](const Palette& p) {
        if (target) apply(target, p);
    });
}

Subscription ThemeScope::follow(QWidget* root, Stream<Palette> palettes, std::chrono::milliseconds duration) {
    QPointer<QWidget> target(root);
    // Shared so that every copy of the lambda sees one flag; only the first delivered palette is
    // applied outright.
    auto first = std::make_shared<bool>(true);
    return palettes.subscribe([target, first, duration](const Palette& p) {
        if (!target) return;
        // The palette a window opens with is there at once.
        if (*first) apply(target, p);
        else transition(target, p, duration);
        *first = false;
    });
}

void ThemeScope::transition(QWidget* root, const Palette& to, std::chrono::milliseconds duration) {
    if (!root) return;
    // Read before the running animation is removed. Each frame applied its blend as the scope, so
    // a change arriving mid-transition starts from the colours on screen.
    const auto from = paletteFor(root);
    if (auto* running = root->findChild<QVariantAnimation*>(QStringLiteral("themeTransition"),
                                                            Qt::FindDirectChildrenOnly)) {
        // Stopping and deleting at once drops the old animation's connections, so it cannot apply
        // another frame over the new transition.
        running->stop();
        delete running;
    }
    // The palette jumps instead when animations are off, the duration is zero or negative, the
    // root is hidden, no scope exists yet to start from, or the target equals the current palette.
    if (!animationsEnabled() || duration.count() <= 0 || !root->isVisible() || !from || *from == to) {
        apply(root, to);
        return;
    }
    // Parenting to root ties the animation's lifetime to the root and lets the findChild lookup
    // above locate it.
    auto* animation = new QVariantAnimation(root);
    animation->setObjectName(QStringLiteral("themeTransition"));
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    animation->setDuration(static_cast<int>(duration.count()));
    animation->setEasingCurve(QEasingCurve::InOutQuad);
    const Palette start = *from;
    QObject::connect(animation, &QVariantAnimation::valueChanged, root,
                     [root, start, to](const QVariant& v) { apply(root, blend(start, to, v.toDouble())); });
    QObject::connect(animation, &QVariantAnimation::finished, root, [root, animation, to] {
        // Ends exactly on the new palette, whatever the last frame was.
        apply(root, to);
        // finished fires before deleteLater takes effect. Clearing the name stops a later
        // transition from finding this dying animation and deleting it a second time.
        animation->setObjectName(QString());
        animation->deleteLater();
    });
    animation->start();
}

void exemptFromContrastCheck(QWidget* widget, const QString& reason) {
    // Stored as a dynamic property on the widget itself; a null widget is ignored.
    if (widget) widget->setProperty(kExemptionProperty, reason);
}

QString contrastExemption(const QWidget* widget) {
    // Gives an empty string for a null widget or a widget never exempted.
    return widget ? widget->property(kExemptionProperty).toString() : QString();
}

}  // namespace platform::ui
