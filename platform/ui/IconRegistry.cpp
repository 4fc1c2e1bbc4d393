/*
 * Turns a symbol name into an image by trying four sources in a fixed order: a PNG named after it
 * in the resources, an icon from the desktop theme through a fixed name table, a painter
 * registered under the name, and finally a placeholder of the name's initials in a colour derived
 * from the name. The constructor registers built-in painters that draw in black on a transparent
 * image. pixmap, templatePixmap and icon all build on image, and sourceOf reports which of the
 * four sources would be used. A mutex guards the painters, the environment and the file cache, and
 * a change of environment empties that cache.
 */
#include "platform/ui/IconRegistry.h"

#include <cmath>

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>

#include "platform/runtime/Resources.h"
#include "platform/ui/ImageEffects.h"

namespace platform::ui {
namespace {

// A 32-bit hash that XORs in each byte and then multiplies; the same name always gives the same
// value, and so the same placeholder hue.
std::uint32_t fnv1a(const std::string& s) {
    std::uint32_t h = 2166136261u;
    for (unsigned char c : s) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

// Takes the first character after the start and after each '.', '-', '_' or space, upper-cased,
// keeping at most two: "my-app.name" gives "MA", "x" gives "X", and "" or "--" gives "?".
QString initials(const std::string& name) {
    QString out;
    bool take = true;
    for (char c : name) {
        if (c == '.' || c == '-' || c == '_' || c == ' ') {
            take = true;
            continue;
        }
        if (take && out.size() < 2) out += QChar(c).toUpper();
        take = false;
    }
    return out.isEmpty() ? QStringLiteral("?") : out;
}

// The symbols views use that the icon theme draws, by freedesktop name.
const std::map<std::string, std::string>& themeNames() {
    // Built once on the first call as a function-local static. Several symbols share one theme
    // name, such as both "mic" and "mic.fill".
    static const std::map<std::string, std::string> names{
        {"sparkles", "starred-symbolic"},
        {"person.wave.2.fill", "avatar-default-symbolic"},
        {"person.wave.2", "user-info-symbolic"},
        {"sunrise", "daytime-sunrise-symbolic"},
        {"sunset", "daytime-sunset-symbolic"},
        {"sun.max", "weather-clear-symbolic"},
        {"moon.stars", "weather-clear-night-symbolic"},
        {"checkmark.circle.fill", "emblem-ok-symbolic"},
        {"wifi.slash", "network-wireless-offline-symbolic"},
        {"hand.raised", "action-unavailable-symbolic"},
        {"questionmark.circle", "dialog-question-symbolic"},
        {"doc.plaintext", "text-x-generic-symbolic"},
        {"exclamationmark.triangle", "dialog-warning-symbolic"},
        {"exclamationmark.triangle.fill", "dialog-warning-symbolic"},
        {"link", "insert-link-symbolic"},
        {"envelope", "mail-unread-symbolic"},
        {"text.alignleft", "format-justify-left-symbolic"},
        {"list.bullet", "view-list-bullet-symbolic"},
        {"arrow.up.left.and.arrow.down.right", "view-fullscreen-symbolic"},
        {"checklist", "checkbox-checked-symbolic"},
        {"pause.circle.fill", "media-playback-pause-symbolic"},
        {"play.circle.fill", "media-playback-start-symbolic"},
        {"lock.shield.fill", "security-high-symbolic"},
        {"folder.fill", "folder-symbolic"},
        {"lock.fill", "changes-prevent-symbolic"},
        {"lock.open.fill", "changes-allow-symbolic"},
        {"lock.open", "changes-allow-symbolic"},
        {"bell.slash.fill", "notifications-disabled-symbolic"},
        {"doc.on.doc", "edit-copy-symbolic"},
        {"note.text", "accessories-text-editor-symbolic"},
        {"xmark.circle.fill", "process-stop-symbolic"},
        {"pencil.circle", "document-edit-symbolic"},
        {"chevron.down", "pan-down-symbolic"},
        {"tag", "user-bookmarks-symbolic"},
        {"wand.and.stars", "starred-symbolic"},
        {"cpu", "computer-symbolic"},
        {"arrow.up.circle", "go-up-symbolic"},
        {"gear", "emblem-system-symbolic"},
        {"lightbulb", "keyboard-brightness-symbolic"},
        {"mic", "audio-input-microphone-symbolic"},
        {"mic.fill", "audio-input-microphone-symbolic"},
        {"speaker.wave.2", "audio-volume-high-symbolic"},
        {"key.horizontal", "dialog-password-symbolic"},
        {"key.fill", "dialog-password-symbolic"},
        {"app.badge", "view-app-grid-symbolic"},
        {"paintpalette", "applications-graphics-symbolic"},
        {"lock.shield", "security-high-symbolic"},
        {"info.circle", "dialog-information-symbolic"},
        {"questionmark.circle.fill", "dialog-question-symbolic"},
        {"keyboard", "input-keyboard-symbolic"},
        {"rectangle.on.rectangle", "edit-copy-symbolic"},
        {"checkmark.seal.fill", "emblem-ok-symbolic"},
        {"arrow.up.right.square", "send-to-symbolic"},
        {"speaker.wave.2.fill", "audio-volume-high-symbolic"},
        {"cloud", "weather-overcast-symbolic"},
        {"cloud.fill", "weather-overcast-symbolic"},
        {"hare.fill", "power-profile-performance-symbolic"},
        {"text.append", "insert-text-symbolic"},
        {"minus.circle.fill", "list-remove-symbolic"},
        {"plus.circle.fill", "list-add-symbolic"},
        {"xmark", "window-close-symbolic"},
        {"arrow.clockwise", "view-refresh-symbolic"},
        {"exclamationmark.octagon.fill", "dialog-error-symbolic"},
        {"play.circle", "media-playback-start-symbolic"},
        {"chevron.right", "go-next-symbolic"},
        {"play.fill", "media-playback-start-symbolic"},
        {"pause.fill", "media-playback-pause-symbolic"},
        {"stop.fill", "media-playback-stop-symbolic"},
        {"backward.fill", "media-seek-backward-symbolic"},
        {"forward.fill", "media-seek-forward-symbolic"},
        {"backward.end.fill", "media-skip-backward-symbolic"},
        {"forward.end.fill", "media-skip-forward-symbolic"},
        {"checkmark", "object-select-symbolic"},
        {"doc", "text-x-generic-symbolic"},
        {"iphone", "phone-apple-iphone-symbolic"},
        {"arrow.right", "go-next-symbolic"},
        {"clock", "preferences-system-time-symbolic"},
        {"hourglass", "content-loading-symbolic"},
        {"exclamationmark", "emblem-important-symbolic"},
        {"archivebox", "package-x-generic-symbolic"},
        {"square.and.arrow.up", "document-send-symbolic"},
        {"safari", "web-browser-symbolic"},
        {"trash", "user-trash-symbolic"},
        {"pause.circle", "media-playback-pause-symbolic"},
        {"character.book.closed", "accessories-dictionary-symbolic"},
    };
    return names;
}

// The symbols the icon theme has nothing fitting for, drawn in black (views
// tint them like the theme's symbols).
void paintWaveform(QPainter& p, const QRectF& r) {
    // Six bars share a centred square of side s: each slot is s/6 wide, and each bar takes 60% of
    // its slot, centred in it. For s = 24 the slot is 4, the bar is 2.4 wide, and the tallest bar
    // is 0.9 * 24 = 21.6.
    const double side = std::min(r.width(), r.height());
    const double heights[] = {0.35, 0.7, 1.0, 0.55, 0.8, 0.4};
    const double gap = side / 6;
    const double width = gap * 0.6;
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    for (int i = 0; i < 6; ++i) {
        const double h = side * 0.9 * heights[i];
        const QRectF bar(r.center().x() - side / 2 + gap * i + (gap - width) / 2, r.center().y() - h / 2, width, h);
        p.drawRoundedRect(bar, width / 2, width / 2);
    }
}

// A hand with the index finger pointing up and to the left.
void paintPointingHand(QPainter& p, const QRectF& bounds) {
    const double s = std::min(bounds.width(), bounds.height());
    // The transform changes here, so save and restore leave the caller's painter as it was.
    p.save();
    p.translate(bounds.center());
    p.rotate(-35);
    // After the scale, the shapes below are fractions of the smaller side around the centre, and
    // the rotation tilts the finger up and to the left.
    p.scale(s, s);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    p.drawRoundedRect(QRectF(-0.08, -0.48, 0.16, 0.55), 0.08, 0.08);  // index finger
    p.drawRoundedRect(QRectF(-0.22, -0.05, 0.44, 0.5), 0.13, 0.13);   // fist
    p.drawRoundedRect(QRectF(-0.32, -0.02, 0.16, 0.3), 0.08, 0.08);   // thumb
    p.restore();
}

QPainterPath bubble(const QRectF& r) {
    const double s = std::min(r.width(), r.height());
    // The body is 0.9s wide and 0.65s tall, running from 0.4s above the centre to 0.25s below it,
    // which leaves room for the tail.
    const QRectF body(r.center().x() - 0.45 * s, r.center().y() - 0.4 * s, 0.9 * s, 0.65 * s);
    QPainterPath path;
    path.addRoundedRect(body, 0.22 * s, 0.22 * s);
    QPainterPath tail;
    tail.moveTo(body.left() + 0.15 * s, body.bottom() - 0.05 * s);
    tail.lineTo(body.left() + 0.08 * s, body.bottom() + 0.18 * s);
    tail.lineTo(body.left() + 0.38 * s, body.bottom() - 0.05 * s);
    tail.closeSubpath();
    // Uniting the body and the tail makes one outline, so a stroked bubble has no seam where the
    // tail meets the body.
    return path.united(tail);
}

void paintBubble(QPainter& p, const QRectF& r) {
    const double s = std::min(r.width(), r.height());
    p.setPen(QPen(Qt::black, std::max(1.0, s * 0.09)));
    p.setBrush(Qt::NoBrush);
    // The 5% inset is wider than half of the 9% stroke, so the outline stays inside the bounds.
    p.drawPath(bubble(r.adjusted(s * 0.05, s * 0.05, -s * 0.05, -s * 0.05)));
}

void paintGlyph(QPainter& p, const QRectF& r, const QString& glyph, double scale) {
    QFont font = p.font();
    // The pixel size is the smaller side times scale, floored at 6: a 16px box at 0.55 gives 8.
    font.setPixelSize(std::max(6, int(std::min(r.width(), r.height()) * scale)));
    font.setBold(true);
    p.setFont(font);
    p.setPen(Qt::black);
    p.drawText(r, Qt::AlignCenter, glyph);
}

void paintExclamationBubble(QPainter& p, const QRectF& r) {
    const double s = std::min(r.width(), r.height());
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    p.drawPath(bubble(r));
    // Clear mode erases to transparent, so the mark below is punched through the filled bubble
    // instead of drawn on it.
    p.setCompositionMode(QPainter::CompositionMode_Clear);
    const double x = r.center().x();
    p.drawRoundedRect(QRectF(x - 0.05 * s, r.center().y() - 0.3 * s, 0.1 * s, 0.3 * s), 0.05 * s, 0.05 * s);
    p.drawEllipse(QPointF(x, r.center().y() + 0.1 * s), 0.06 * s, 0.06 * s);
}

void paintBriefcase(QPainter& p, const QRectF& r) {
    const double s = std::min(r.width(), r.height());
    const QPointF c = r.center();
    p.setPen(QPen(Qt::black, std::max(1.0, s * 0.09)));
    p.setBrush(Qt::NoBrush);
    // The handle is outlined above the body, and the filled body then covers its lower part.
    p.drawRoundedRect(QRectF(c.x() - 0.2 * s, c.y() - 0.4 * s, 0.4 * s, 0.2 * s), 0.06 * s, 0.06 * s);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    p.drawRoundedRect(QRectF(c.x() - 0.45 * s, c.y() - 0.22 * s, 0.9 * s, 0.62 * s), 0.1 * s, 0.1 * s);
}

// A cloud filling the lower part of the box, as three overlapping puffs on a flat base.
QPainterPath cloud(const QRectF& r) {
    const double s = std::min(r.width(), r.height());
    const QPointF c = r.center();
    QPainterPath path;
    path.addEllipse(QPointF(c.x() - 0.2 * s, c.y() + 0.08 * s), 0.2 * s, 0.2 * s);
    path.addEllipse(QPointF(c.x() + 0.05 * s, c.y() - 0.05 * s), 0.27 * s, 0.27 * s);
    path.addEllipse(QPointF(c.x() + 0.28 * s, c.y() + 0.1 * s), 0.18 * s, 0.18 * s);
    QPainterPath base;
    base.addRoundedRect(QRectF(c.x() - 0.4 * s, c.y() + 0.04 * s, 0.86 * s, 0.24 * s), 0.12 * s, 0.12 * s);
    // Uniting and simplifying make one solid outline, so areas where the puffs and base overlap
    // fill rather than cancel out.
    return path.united(base).simplified();
}

// `shape` filled in black with a clear margin around it, so it reads apart
// from what it overlaps.
void drawCutOut(QPainter& p, const QPainterPath& shape, double margin) {
    // The first pass erases the shape plus a stroke of width margin, which leaves a clear gap of
    // margin/2 around the shape once the second pass fills it black again.
    p.setCompositionMode(QPainter::CompositionMode_Clear);
    p.setPen(QPen(Qt::black, margin));
    p.setBrush(Qt::black);
    p.drawPath(shape);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    p.setPen(Qt::NoPen);
    p.drawPath(shape);
}

void paintCloudBolt(QPainter& p, const QRectF& r) {
    const double s = std::min(r.width(), r.height());
    const QPointF c = r.center();
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    // The cloud moves up by 0.12s, leaving room for the bolt below it.
    p.drawPath(cloud(r.translated(0, -0.12 * s)));
    QPolygonF bolt;
    bolt << QPointF(c.x() + 0.02 * s, c.y() + 0.1 * s) << QPointF(c.x() - 0.14 * s, c.y() + 0.32 * s)
         << QPointF(c.x() - 0.01 * s, c.y() + 0.32 * s) << QPointF(c.x() - 0.08 * s, c.y() + 0.5 * s)
         << QPointF(c.x() + 0.14 * s, c.y() + 0.24 * s) << QPointF(c.x() + 0.01 * s, c.y() + 0.24 * s)
         << QPointF(c.x() + 0.08 * s, c.y() + 0.1 * s);
    QPainterPath path;
    path.addPolygon(bolt);
    path.closeSubpath();
    // The bolt runs from 0.1s to 0.5s below the centre, and its cut-out separates it from the
    // cloud where they overlap.
    drawCutOut(p, path, 0.08 * s);
}

void paintCloudSun(QPainter& p, const QRectF& r) {
    const double s = std::min(r.width(), r.height());
    const QPointF sun(r.center().x() + 0.18 * s, r.center().y() - 0.2 * s);
    p.setPen(QPen(Qt::black, 0.06 * s, Qt::SolidLine, Qt::RoundCap));
    for (int i = 0; i < 8; ++i) {
        // Eight rays sit 45 degrees apart and run from radius 0.2s to 0.28s, just outside the
        // 0.14s disc.
        const double a = i * M_PI / 4;
        p.drawLine(QPointF(sun.x() + std::cos(a) * 0.2 * s, sun.y() + std::sin(a) * 0.2 * s),
                   QPointF(sun.x() + std::cos(a) * 0.28 * s, sun.y() + std::sin(a) * 0.28 * s));
    }
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    p.drawEllipse(sun, 0.14 * s, 0.14 * s);
    // The cloud is drawn last and shifted left and down, so its cut-out separates it from the sun
    // behind.
    drawCutOut(p, cloud(r.translated(-0.08 * s, 0.1 * s)), 0.08 * s);
}

// Four toe pads over a palm pad.
void paintPawprint(QPainter& p, const QRectF& r) {
    const double s = std::min(r.width(), r.height());
    const QPointF c = r.center();
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    p.drawEllipse(QPointF(c.x(), c.y() + 0.18 * s), 0.24 * s, 0.2 * s);
    // The toe offsets are fractions of s from the centre, mirrored left and right, with the outer
    // two lower than the inner two.
    const QPointF toes[] = {{-0.34, -0.06}, {-0.13, -0.3}, {0.13, -0.3}, {0.34, -0.06}};
    for (const auto& t : toes) p.drawEllipse(QPointF(c.x() + t.x() * s, c.y() + t.y() * s), 0.1 * s, 0.13 * s);
}

// Runs from the constructor; a later registerPainter call under one of these names replaces the
// built-in painter.
void registerSymbolPainters(IconRegistry& icons) {
    icons.registerPainter("cloud.bolt", paintCloudBolt);
    icons.registerPainter("cloud.sun", paintCloudSun);
    icons.registerPainter("pawprint.fill", paintPawprint);
    icons.registerPainter("waveform", paintWaveform);
    icons.registerPainter("hand.point.up.left.fill", paintPointingHand);
    icons.registerPainter("bubble.left", paintBubble);
    icons.registerPainter("exclamationmark.bubble", paintExclamationBubble);
    icons.registerPainter("briefcase", paintBriefcase);
    // The Command key's sign in a ring.
    icons.registerPainter("command.circle", [](QPainter& p, const QRectF& r) {
        const double s = std::min(r.width(), r.height());
        p.setPen(QPen(Qt::black, 0.08 * s));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(r.center(), 0.44 * s, 0.44 * s);
        paintGlyph(p, r, QStringLiteral("\u2318"), 0.55);
    });
    // An empty ring: a step not yet done.
    icons.registerPainter("circle", [](QPainter& p, const QRectF& r) {
        const double s = std::min(r.width(), r.height());
        p.setPen(QPen(Qt::black, 0.08 * s));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(r.center(), 0.42 * s, 0.42 * s);
    });
    icons.registerPainter("number", [](QPainter& p, const QRectF& r) { paintGlyph(p, r, QStringLiteral("#"), 0.85); });
    icons.registerPainter("chevron.left.forwardslash.chevron.right",
                          [](QPainter& p, const QRectF& r) { paintGlyph(p, r, QStringLiteral("</>"), 0.55); });
}

}  // namespace

// The environment is what fileImage uses to find resource files.
IconRegistry::IconRegistry(Environment environment) : environment_(std::move(environment)) {
    registerSymbolPainters(*this);
}

// A plain table lookup that needs no GUI; a name with no mapping gives nullopt.
std::optional<std::string> IconRegistry::themeIconName(const std::string& symbol) {
    const auto& names = themeNames();
    if (auto it = names.find(symbol); it != names.end()) return it->second;
    return std::nullopt;
}

std::optional<QIcon> IconRegistry::themeIcon(const std::string& name) const {
    const auto themeName = themeIconName(name);
    // Icons need the GUI application (and its main thread).
    if (!themeName || !qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return std::nullopt;
    // The theme name and search paths are process-wide. Once set, later calls see a matching name
    // and skip this block, so the paths are not appended again.
    if (QIcon::themeName() != QLatin1String(kIconTheme)) {
        // The desktop's data folders may not list the system's (a test's do
        // not): the standard ones are searched too.
        QStringList paths = QIcon::themeSearchPaths();
        for (const char* standard : {"/usr/local/share/icons", "/usr/share/icons"})
            if (!paths.contains(QLatin1String(standard))) paths << QLatin1String(standard);
        QIcon::setThemeSearchPaths(paths);
        QIcon::setThemeName(QLatin1String(kIconTheme));
    }
    const QString icon = QString::fromStdString(*themeName);
    // Checking first lets a name the theme lacks fall through to the painters instead of giving an
    // empty icon.
    if (!QIcon::hasThemeIcon(icon)) return std::nullopt;
    return QIcon::fromTheme(icon);
}

IconRegistry& IconRegistry::shared() {
    // A single instance, created on first use.
    static IconRegistry registry;
    return registry;
}

void IconRegistry::setEnvironment(Environment environment) {
    std::lock_guard lock(mutex_);
    environment_ = std::move(environment);
    // Cached images and misses were looked up under the old environment, so they are dropped and
    // looked up again.
    files_.clear();
}

void IconRegistry::registerPainter(const std::string& name, Painter painter) {
    std::lock_guard lock(mutex_);
    // Replaces any painter already under this name.
    painters_[name] = std::move(painter);
}

bool IconRegistry::hasPainter(const std::string& name) const {
    std::lock_guard lock(mutex_);
    return painters_.count(name) != 0;
}

std::vector<std::string> IconRegistry::registeredNames() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& [name, _] : painters_) names.push_back(name);
    return names;
}

std::optional<QImage> IconRegistry::fileImage(const std::string& name) const {
    std::lock_guard lock(mutex_);
    // Misses are cached as nullopt too, so a name with no file probes the disk only once per
    // environment. The lock stays held while the file loads.
    if (auto it = files_.find(name); it != files_.end()) return it->second;
    std::optional<QImage> image;
    if (auto path = resourcePath("images/" + name + ".png", environment_)) {
        QImage loaded(QString::fromStdString(path->string()));
        // A file that exists but does not decode counts as absent.
        if (!loaded.isNull()) image = std::move(loaded);
    }
    files_[name] = image;
    return image;
}

IconRegistry::Source IconRegistry::sourceOf(const std::string& name) const {
    // Follows the same order as image(); this call also fills the file cache.
    if (fileImage(name)) return Source::file;
    if (themeIcon(name)) return Source::theme;
    if (hasPainter(name)) return Source::painter;
    return Source::placeholder;
}

QImage IconRegistry::image(const std::string& name, QSize size, qreal dpr) const {
    // An empty size gives a null image.
    if (size.isEmpty()) return {};
    // The buffer is in device pixels and the painter works in logical ones: 16x16 at dpr 2 is a
    // 32x32 buffer painted through 16x16 bounds.
    QImage out(size * dpr, QImage::Format_ARGB32_Premultiplied);
    out.setDevicePixelRatio(dpr);
    out.fill(Qt::transparent);
    QPainter painter(&out);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF bounds(QPointF(0, 0), QSizeF(size));

    if (auto file = fileImage(name)) {
        // Fits the file inside the bounds keeping its aspect ratio, centred: a 32x16 file in 16x16
        // lands at 16x8, 4px from the top.
        QSizeF fitted = QSizeF(file->size()).scaled(bounds.size(), Qt::KeepAspectRatio);
        QRectF target(QPointF(0, 0), fitted);
        target.moveCenter(bounds.center());
        painter.drawImage(target, *file);
        return out;
    }
    if (auto icon = themeIcon(name)) {
        // Theme icons are drawn in the largest centred square.
        const double side = std::min(bounds.width(), bounds.height());
        QRectF square(0, 0, side, side);
        square.moveCenter(bounds.center());
        icon->paint(&painter, square.toRect());
        return out;
    }
    Painter draw;
    {
        std::lock_guard lock(mutex_);
        if (auto it = painters_.find(name); it != painters_.end()) draw = it->second;
    }
    if (draw)
        draw(painter, bounds);
    else
        paintPlaceholder(painter, bounds, name);
    return out;
}

QPixmap IconRegistry::pixmap(const std::string& name, QSize size, qreal dpr) const {
    return QPixmap::fromImage(image(name, size, dpr));
}

QPixmap IconRegistry::templatePixmap(const std::string& name, QSize size, const QColor& tint, qreal dpr) const {
    return QPixmap::fromImage(tinted(image(name, size, dpr), tint));
}

QIcon IconRegistry::icon(const std::string& name, QSize size) const {
    QIcon icon;
    // Both pixmaps have the same logical size, at 1x and 2x, and QIcon picks between them by the
    // screen's ratio.
    icon.addPixmap(pixmap(name, size, 1));
    icon.addPixmap(pixmap(name, size, 2));
    return icon;
}

void IconRegistry::paintPlaceholder(QPainter& painter, const QRectF& bounds, const std::string& name) {
    const std::uint32_t h = fnv1a(name);
    // The hue is the hash modulo 360, with fixed saturation and value, so each name keeps one
    // colour across runs.
    const QColor ink = QColor::fromHsv(int(h % 360), 140, 150);
    const double side = std::min(bounds.width(), bounds.height());
    QRectF square(0, 0, side, side);
    square.moveCenter(bounds.center());
    // Saved and restored so the caller's pen, brush, font and hints are unchanged afterwards.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const double stroke = std::max(1.0, side * 0.07);
    // The inset is half the stroke plus 4% of the side, which keeps the stroke inside the square:
    // side 32 gives stroke 2.24 and inset 1.12 + 1.28 = 2.4.
    const double inset = stroke / 2 + side * 0.04;
    painter.setPen(QPen(ink, stroke));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(square.adjusted(inset, inset, -inset, -inset), side * 0.22, side * 0.22);
    QFont font = painter.font();
    // The initials are 36% of the side, floored at 6px.
    font.setPixelSize(std::max(6, int(side * 0.36)));
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(ink);
    painter.drawText(square, Qt::AlignCenter, initials(name));
    painter.restore();
}

}  // namespace platform::ui
