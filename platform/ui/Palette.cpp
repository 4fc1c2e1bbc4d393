/*
 * Works out the colours a palette draws with beyond its own roles. A control background and the
 * accent's glow over the dim surface are computed from the roles. Together with the two surfaces,
 * these form the backgrounds that every derived colour is checked against with readableOn.
 * systemColors prefers a palette's own table and falls back to deriveSystemColors. blend resolves
 * both ends that way, so a blended palette always carries a table.
 */
#include "platform/ui/Palette.h"

#include "platform/ui/Contrast.h"

namespace platform::ui {
namespace {

Color controlBackgroundOf(const Palette& p) {
    // Fields sit a step off the surface: lighter on a light theme, the dim
    // surface on a dark one.
    return p.isDark ? p.dimSurface : composite(Color::white().opacity(0.65), p.surfaceBackground);
}

// The top of a themed window's backdrop: the dim surface under the
// accent's glow (Surfaces.h).
Color glowOf(const Palette& p) { return composite(p.accent.opacity(0.18), p.dimSurface); }

}  // namespace

// A palette with a table supplies its own control background; otherwise it is derived the same way
// deriveSystemColors derives it.
std::vector<Color> surfaces(const Palette& p) {
    return {p.surfaceBackground, p.dimSurface, p.system ? p.system->controlBackground : controlBackgroundOf(p),
            glowOf(p)};
}

SystemColors deriveSystemColors(const Palette& p) {
    SystemColors s;
    s.controlBackground = controlBackgroundOf(p);
    // The same four backgrounds that surfaces() gives for a palette without a table; each colour
    // below must pass on all four at once.
    const std::vector<Color> backgrounds{p.surfaceBackground, p.dimSurface, s.controlBackground, glowOf(p)};
    auto text = [&](const Color& c) { return readableOn(c, backgrounds, kTextContrast); };
    // The hue is chosen by isDark, then shifted by readableOn until it reaches kTextContrast on
    // every background.
    s.green = text(p.isDark ? Color::rgb8(0x30, 0xD1, 0x58) : Color::rgb8(0x34, 0xC7, 0x59));
    s.orange = text(p.isDark ? Color::rgb8(0xFF, 0x9F, 0x0A) : Color::rgb8(0xFF, 0x95, 0x00));
    s.red = text(p.isDark ? Color::rgb8(0xFF, 0x45, 0x3A) : Color::rgb8(0xFF, 0x3B, 0x30));
    s.secondary = text(p.secondaryText);
    s.tertiary = text(p.primaryText.opacity(0.5));
    // Decorative, so no text minimum; but it must show on every surface.
    s.separator = readableOn(p.primaryText.opacity(0.18), backgrounds, 1.3);
    // The focus ring needs only the large-text contrast, a lower bar than text.
    s.focusRing = readableOn(p.accent, backgrounds, kLargeTextContrast);
    s.accentText = text(p.accent);
    return s;
}

Color foregroundOn(const Palette& p, const Color& fill) {
    // The accent foreground is kept whenever it already reaches kTextContrast on the fill, even if
    // primary text would read better.
    if (contrastRatio(p.accentForeground, fill) >= kTextContrast) return p.accentForeground;
    // Otherwise the better of primary text and surface is taken, and then adjusted against the
    // fill alone.
    const Color& best = contrastRatio(p.primaryText, fill) >= contrastRatio(p.surfaceBackground, fill)
                            ? p.primaryText
                            : p.surfaceBackground;
    return readableOn(best, {fill});
}

SystemColors systemColors(const Palette& p) { return p.system ? *p.system : deriveSystemColors(p); }

Palette blend(const Palette& from, const Palette& to, double t) {
    // A t outside 0..1 is clamped: t = 1.4 returns `to` unchanged, with its table or lack of one.
    t = std::clamp(t, 0.0, 1.0);
    if (t <= 0) return from;
    if (t >= 1) return to;
    // Both ends are resolved to tables, so a palette without one blends from its derived colours.
    // The result always carries a table, so systemColors on it returns the mix rather than
    // deriving again.
    const SystemColors a = systemColors(from);
    const SystemColors b = systemColors(to);
    return {
        .surfaceBackground = Color::mix(from.surfaceBackground, to.surfaceBackground, t),
        .primaryText = Color::mix(from.primaryText, to.primaryText, t),
        .secondaryText = Color::mix(from.secondaryText, to.secondaryText, t),
        .accent = Color::mix(from.accent, to.accent, t),
        .accentForeground = Color::mix(from.accentForeground, to.accentForeground, t),
        .dimSurface = Color::mix(from.dimSurface, to.dimSurface, t),
        .dotStroke = Color::mix(from.dotStroke, to.dotStroke, t),
        .isDark = t < 0.5 ? from.isDark : to.isDark,
        .system = SystemColors{
            .green = Color::mix(a.green, b.green, t),
            .orange = Color::mix(a.orange, b.orange, t),
            .red = Color::mix(a.red, b.red, t),
            .secondary = Color::mix(a.secondary, b.secondary, t),
            .tertiary = Color::mix(a.tertiary, b.tertiary, t),
            .separator = Color::mix(a.separator, b.separator, t),
            .controlBackground = Color::mix(a.controlBackground, b.controlBackground, t),
            .focusRing = Color::mix(a.focusRing, b.focusRing, t),
            .accentText = Color::mix(a.accentText, b.accentText, t),
        },
    };
}

}  // namespace platform::ui
