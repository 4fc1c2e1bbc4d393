/*
 * Builds the Appearance tab's widgets and keeps them in step with the selectedTheme setting. The
 * tab's constructor lays out the header texts, one ThemeRowButton per kThemeRows entry, the
 * preview with a ReportMock started from the stored theme, and the footer, then subscribes to
 * selectedTheme's stream. A row click only calls selectTheme; the check marks and the mock move
 * when the stream reaches show. Chrome such as row fills, borders, outlines and the focus ring is
 * resolved at paint time from the surrounding window's palette through ThemeScope, while each
 * swatch and the mock draw from their own theme's palette.
 */
#include "Parlowen/brand/AppearanceTab.h"

#include <vector>

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "Parlowen/brand/AppearanceRules.h"
#include "Parlowen/services/settings/PreferencesStore.h"
#include "Parlowen/services/look/ThemePalette.h"
#include "platform/ui/Buttons.h"
#include "platform/ui/Contrast.h"
#include "platform/ui/Fonts.h"
#include "platform/ui/IconRegistry.h"
#include "platform/ui/SymbolLabel.h"
#include "platform/ui/ThemeScope.h"

namespace parlowen {

using namespace platform::ui;

namespace {

// Passes the length explicitly, so the view need not be null-terminated and may point into a
// larger buffer.
QString q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

// Unadjusted inks for the title, header, caption, note and footer, which lie on the window surface
// rather than inside a row.
Color primary(const Palette& p) { return p.primaryText; }
Color secondary(const Palette& p) { return p.secondaryText; }

// A row's text colour, moved in lightness where needed so that it reads on
// what the row may lie on: the window's surfaces, the selected row's accent
// tint, and the "Default" badge's tint over either.
Color onRow(const Color& text, const Palette& p) {
    // Four backgrounds per surface: the plain surface, the 0.14 selected tint over it, the 0.18
    // badge tint over it, and the badge tint over the selected tint; with two surfaces that gives
    // eight candidates.
    std::vector<Color> under;
    for (const Color& surface : surfaces(p)) {
        const Color selected = composite(p.accent.opacity(0.14), surface);
        under.insert(under.end(), {surface, selected, composite(p.accent.opacity(0.18), surface),
                                   composite(p.accent.opacity(0.18), selected)});
    }
    // The ink is chosen against every candidate at once and does not depend on whether the row is
    // selected, so a row's text keeps the same colour when its check mark appears.
    return readableOn(text, under);
}
Color rowPrimary(const Palette& p) { return onRow(p.primaryText, p); }
Color rowSecondary(const Palette& p) { return onRow(p.secondaryText, p); }

// Labels ignore the mouse so that a click on a name or description reaches the row button
// underneath; the label has no parent until a layout adds it.
ThemedLabel* themedText(const char* name, std::string_view content, ThemedLabel::Ink ink, const QFont& font,
                  bool wraps) {
    auto* label = new ThemedLabel(q(content), std::move(ink));
    label->setObjectName(name);
    label->setFont(font);
    label->setWordWrap(wraps);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    return label;
}

// The row theme's surface with its accent on the lower-right corner.
class Swatch : public QWidget {
public:
    // 33 points square: the 30-point circle plus the accent dot, which runs from 20 to 33 and so
    // overhangs the circle by 3 to the right and below.
    explicit Swatch(Theme theme) : theme_(theme) {
        setObjectName("swatch");
        setFixedSize(33, 33);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        // The fill and the dot come from the row's own theme, but the faint outline comes from the
        // window's palette, so it stays visible whatever the swatch colour.
        const Palette& own = parlowen::palette(theme_);
        const Palette current = ThemeScope::resolve(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setBrush(toQColor(own.surfaceBackground));
        p.setPen(QPen(toQColor(current.primaryText.opacity(0.15)), 0.5));
        // Inset by half the 0.5 pen: 0.25 + 29.5 + 0.25 puts the stroke's outer edge exactly on
        // the 30-point frame.
        p.drawEllipse(QRectF(0.25, 0.25, 29.5, 29.5));
        // 13 x 13 at the bottom-trailing corner of the 30-point frame, moved 3 right and 3 down.
        p.setBrush(toQColor(own.accent));
        // The dot's stroke is in the swatch's own surface colour, which cuts a ring between the
        // dot and the circle.
        p.setPen(QPen(toQColor(own.surfaceBackground), 1.5));
        // Inset by 0.75, half the 1.5 pen, so the stroke's outer edge lands on 20 and 33.
        p.drawEllipse(QRectF(20 + 0.75, 20 + 0.75, 13 - 1.5, 13 - 1.5));
    }

private:
    Theme theme_;
};

// "Default": a capsule in the accent at 0.18 behind quiet text.
class DefaultBadge : public ThemedLabel {
public:
    // Uses rowSecondary, whose candidate backgrounds already include this badge's 0.18 tint over
    // both a plain and a selected row.
    DefaultBadge() : ThemedLabel(q(AppearanceTexts::defaultBadge), rowSecondary) {
        setObjectName("badge");
        setFont(systemFont(TextStyle::caption2, QFont::Medium));
        // The margins give the capsule its padding around the text; the fixed size policy keeps
        // the badge hugging its text instead of stretching across the name line.
        setContentsMargins(6, 2, 6, 2);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        {
            // The painter lives in its own scope so that it ends before ThemedLabel::paintEvent
            // opens another painter on the same widget.
            QPainter p(this);
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(Qt::NoPen);
            p.setBrush(toQColor(ThemeScope::resolve(this).accent.opacity(0.18)));
            const QRectF r(rect());
            // A corner radius of half the height makes the ends fully round whatever the font
            // size.
            p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
        }
        ThemedLabel::paintEvent(event);
    }
};

}  // namespace

// ---- rows ----

ThemeRowButton::ThemeRowButton(Theme theme, QWidget* parent) : QAbstractButton(parent), theme_(theme) {
    const auto& info = themeRow(theme);
    // The name is built from the theme's raw value, for example "themeRow_hearth", which the tests
    // and screenshot lists look rows up by.
    setObjectName(QStringLiteral("themeRow_") + q(rawValue(theme)));
    // Strong focus lets the row take focus by Tab and by click, which the keyboard picking through
    // Space and Return needs.
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(q(info.name));
    setAccessibleDescription(q(info.description));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 10, 12, 10);
    row->setSpacing(12);
    // The swatch is kept in swatch_ so tests can check it stays vertically centred as the row
    // grows.
    swatch_ = new Swatch(theme);
    row->addWidget(swatch_, 0, Qt::AlignVCenter);

    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    auto* nameLine = new QHBoxLayout;
    nameLine->setSpacing(8);
    nameLine->addWidget(themedText("name", info.name, rowPrimary,
                             systemFont(TextStyle::body, QFont::DemiBold, FontDesign::rounded), false),
                        0, Qt::AlignVCenter);
    // Only rows whose entry has isDefault get a badge child at all.
    if (info.isDefault) nameLine->addWidget(new DefaultBadge, 0, Qt::AlignVCenter);
    // The stretch keeps the name and badge packed to the left instead of spreading across the
    // column.
    nameLine->addStretch(1);
    column->addLayout(nameLine);
    column->addWidget(themedText("description", info.description, rowSecondary, systemFont(TextStyle::caption), true));
    // Stretch factor 1 hands the column the width left over by the swatch and check mark; the
    // description wraps within that width and the row grows taller.
    row->addLayout(column, 1);

    check_ = new SymbolLabel("checkmark.circle.fill", 16, [](const Palette& p) { return p.accent; });
    check_->setObjectName("check");
    check_->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(check_, 0, Qt::AlignVCenter);
    // Hidden until setSelected(true).
    check_->setVisible(false);
}

void ThemeRowButton::setSelected(bool selected) {
    // paintEvent, fillColor and borderColor all read selected_, so update() below is what makes
    // the new state appear.
    selected_ = selected;
    check_->setVisible(selected);
    setAccessibleDescription(q(themeRow(theme_).description));
    update();
}

QColor ThemeRowButton::fillColor() const {
    // Resolved from the window around the row at call time, not from the row's theme: a selected
    // dusk row in a hearth window is tinted with hearth's accent.
    return selected_ ? toQColor(ThemeScope::resolve(this).accent.opacity(0.14)) : QColor(Qt::transparent);
}

QColor ThemeRowButton::borderColor() const {
    const Palette p = ThemeScope::resolve(this);
    // A selected row gets a 0.4 accent border; the others a faint 0.08 text-coloured one.
    return toQColor(selected_ ? p.accent.opacity(0.4) : p.primaryText.opacity(0.08));
}

void ThemeRowButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);  // the border inside the edge
    p.setBrush(fillColor());
    p.setPen(QPen(borderColor(), 1));
    // Drawn with a 14-point corner radius on the half-pixel inset rectangle.
    p.drawRoundedRect(r, 14, 14);
    // The 2-wide focus ring on a 1-pixel inset covers the outer two pixels, with radius 13 so it
    // follows the 14-point corner.
    if (hasFocus()) {
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(toQColor(systemColors(ThemeScope::resolve(this)).focusRing), 2));
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 13, 13);
    }
}

void ThemeRowButton::keyPressEvent(QKeyEvent* event) {
    // Space is the button's own key; Return picks the row too.
    if (!clickOnReturn(this, event)) QAbstractButton::keyPressEvent(event);
}

// ---- the weekly report mock ----

ReportMock::ReportMock(Theme theme, QWidget* parent) : QWidget(parent), theme_(theme) {
    setObjectName("reportMock");
    // At most 380 wide; the expanding policy lets it use up to that, and the fixed vertical policy
    // keeps its height at the layout's hint.
    setMaximumWidth(380);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(14, 18, 14, 18);
    column->setSpacing(12);
    pawprint_ = new QLabel;
    pawprint_->setObjectName("pawprint");
    pawprint_->setFixedSize(48, 48);
    pawprint_->setAlignment(Qt::AlignCenter);
    column->addWidget(pawprint_, 0, Qt::AlignHCenter);
    // Each label draws with the WindowText role, which is the colour setTheme writes into the
    // label's own palette, so the mock's text follows theme_ rather than the window.
    auto label = [&](const char* name, std::string_view content, const QFont& font) {
        auto* l = new QLabel(q(content));
        l->setObjectName(name);
        l->setFont(font);
        l->setAlignment(Qt::AlignCenter);
        l->setForegroundRole(QPalette::WindowText);
        column->addWidget(l, 0, Qt::AlignHCenter);
        return l;
    };
    title_ = label("mockTitle", AppearanceTexts::mockTitle, systemFont(TextStyle::body, QFont::DemiBold, FontDesign::rounded));
    words_ = label("mockWords", AppearanceTexts::mockWords, systemFont(TextStyle::title2, QFont::Bold, FontDesign::rounded));
    reclaimed_ = label("mockReclaimed", AppearanceTexts::mockReclaimed, systemFont(TextStyle::caption));
    // Called last because it inks title_, words_ and reclaimed_ and sets pawprint_'s pixmap, which
    // must all exist first.
    setTheme(theme);
}

void ReportMock::setTheme(Theme theme) {
    theme_ = theme;
    // Every colour here comes from the given theme's palette; only the card outline drawn in
    // paintEvent uses the window's.
    const Palette& own = parlowen::palette(theme);
    auto ink = [](QLabel* l, const Color& c) {
        QPalette p = l->palette();
        p.setColor(QPalette::WindowText, toQColor(c));
        l->setPalette(p);
    };
    ink(title_, own.primaryText);
    ink(words_, own.primaryText);
    ink(reclaimed_, own.secondaryText);
    // The paw in the theme's accent on its dim surface, edged in the dot stroke.
    const qreal dpr = devicePixelRatioF();
    // Sized in device pixels with the ratio recorded, so the badge is sharp on dense screens and
    // still lays out as 48 points; at a ratio of 2 it is 96 by 96 pixels.
    QPixmap badge(QSize(48, 48) * dpr);
    badge.setDevicePixelRatio(dpr);
    // Cleared to transparent because a new pixmap's contents are not defined, and the corners
    // outside the circle must show the card.
    badge.fill(Qt::transparent);
    {
        QPainter p(&badge);
        p.setRenderHint(QPainter::Antialiasing);
        p.setBrush(toQColor(own.dimSurface));
        p.setPen(QPen(toQColor(own.dotStroke), 1));
        // Inset by half the 1-wide pen so the 47-point circle's stroke fits inside the 48-point
        // badge.
        p.drawEllipse(QRectF(0.5, 0.5, 47, 47));
        const QPixmap paw =
            IconRegistry::shared().templatePixmap("pawprint.fill", {28, 28}, toQColor(own.accent), dpr);
        // A 28-point paw at (10, 10) is centred in the 48-point badge: (48 - 28) / 2 = 10.
        p.drawPixmap(QPointF(10, 10), paw);
    }
    pawprint_->setPixmap(badge);
    update();
}

// Asks for the full 380 points so the card is as wide as allowed; the layout narrows it when the
// tab is narrower, and the height follows the labels.
QSize ReportMock::sizeHint() const { return {380, layout()->sizeHint().height()}; }

void ReportMock::paintEvent(QPaintEvent*) {
    const Palette& own = parlowen::palette(theme_);
    const Palette current = ThemeScope::resolve(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath card;
    card.addRoundedRect(QRectF(rect()), 14, 14);
    // Filled with the mock's theme surface, so the card shows that theme even when the window is
    // in another.
    p.fillPath(card, toQColor(own.surfaceBackground));
    p.setPen(QPen(toQColor(current.primaryText.opacity(0.12)), 0.75));
    p.setBrush(Qt::NoBrush);
    // Half the 0.75 pen, so the outline lies inside the card; the radius shrinks by the same
    // amount to stay concentric with the fill.
    const double inset = 0.375;
    p.drawRoundedRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset), 14 - inset, 14 - inset);
}

// ---- the tab ----

AppearanceTab::AppearanceTab(PreferencesStore& preferences, LookoutClient& lookout, QWidget* parent)
    : QScrollArea(parent), preferences_(preferences), lookout_(lookout) {
    setObjectName("appearanceTab");
    setFrameShape(QFrame::NoFrame);
    // A resizable widget tracks the viewport's width, and with the horizontal scroll bar off, long
    // texts wrap instead of scrolling sideways.
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The window's background shows through.
    setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);

    auto* content = new QWidget;
    content->setObjectName("content");
    content->setAutoFillBackground(false);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(18);

    // Header.
    auto* header = new QVBoxLayout;
    header->setSpacing(6);
    header->addWidget(themedText("title", AppearanceTexts::title, primary, systemFont(TextStyle::title2, QFont::DemiBold), false));
    header->addWidget(themedText("header", AppearanceTexts::header, secondary, systemFont(TextStyle::callout), true));
    column->addLayout(header);

    // Theme rows.
    auto* rows = new QWidget;
    rows->setObjectName("rows");
    auto* list = new QVBoxLayout(rows);
    list->setContentsMargins(0, 0, 0, 0);
    list->setSpacing(6);
    // One row per kThemeRows entry, so rows appear in the order of Theme's cases.
    for (const auto& info : kThemeRows) {
        auto* row = new ThemeRowButton(info.theme);
        const Theme theme = info.theme;
        // The theme is captured by value and the tab is the connection's context; a click only
        // stores the theme, and the check mark moves later through the subscription.
        connect(row, &QAbstractButton::clicked, this, [this, theme] { selectTheme(preferences_, lookout_, theme); });
        // row() reads this map with at(), which throws for a theme without a row.
        rows_[theme] = row;
        list->addWidget(row);
    }
    column->addWidget(rows);

    // Preview.
    auto* preview = new QVBoxLayout;
    preview->setSpacing(10);
    // Uppercased through QString so that case mapping follows Unicode; the temporary std::string
    // lasts until themedText has copied it into its label.
    preview->addWidget(themedText("previewCaption", QString(q(AppearanceTexts::previewCaption)).toUpper().toStdString(),
                            secondary, systemFont(TextStyle::caption, QFont::DemiBold), false));
    // Starts from the stored theme so the preview matches the setting before any pick.
    mock_ = new ReportMock(preferences.selectedTheme.get());
    preview->addWidget(mock_, 0, Qt::AlignHCenter);
    auto* note = themedText("previewNote", AppearanceTexts::previewNote, secondary, systemFont(TextStyle::caption), true);
    note->setAlignment(Qt::AlignHCenter);
    preview->addWidget(note);
    column->addLayout(preview);

    // Footer, 8 points further down.
    column->addSpacing(8);
    column->addWidget(themedText("footer", AppearanceTexts::footer, secondary, systemFont(TextStyle::caption), true));
    // The trailing stretch keeps the content at the top when the viewport is taller than it.
    column->addStretch(1);

    setWidget(content);
    // Kept in subscription_ for the tab's lifetime; each change of selectedTheme, from a row or
    // from elsewhere, runs show.
    subscription_ = preferences.selectedTheme.stream().subscribe([this](const Theme& t) { show(t); });
}

AppearanceTab::~AppearanceTab() = default;

void AppearanceTab::show(Theme selected) {
    // Exactly one row is marked when the selected theme has a row, since each row compares its own
    // theme.
    for (auto& [theme, row] : rows_) row->setSelected(theme == selected);
    // Looked up directly: the mock follows the setting even before the window retints.
    mock_->setTheme(selected);
}

}  // namespace parlowen
