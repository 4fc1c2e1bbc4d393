/*
 * Builds and keeps current the card of one Listen Later item. The constructor builds the widget
 * tree once. `refresh` then pushes the current `QueueRowState` into the labels, the artwork, the
 * progress bar and the button row, and `setState` and `setPalette` call it again only when
 * something differs. The artwork and progress bar are private widgets that repaint themselves from
 * the values they are handed. The hero image is requested through `loadImageFile` with a weak
 * handle of `lifetime_`, which ends in the destructor. Buttons are recreated only when the set
 * wanted by `queue_row::buttons` changes, and each click forwards to a hook stored in `hooks_`.
 */
#include "Parlowen/listenlater/window/views/QueueRowView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QToolButton>
#include <QVBoxLayout>

#include "Parlowen/services/look/BrandColors.h"
#include "Parlowen/services/look/BrandFonts.h"
#include "Parlowen/listenlater/render/views/HeroImage.h"
#include "Parlowen/listenlater/window/QueueCardColors.h"
#include "Parlowen/listenlater/window/views/ListenLaterSymbols.h"
#include "platform/ui/Animations.h"
#include "platform/ui/Contrast.h"
#include "platform/ui/Fonts.h"
#include "platform/ui/IconRegistry.h"
#include "platform/ui/TextElision.h"
#include "platform/ui/ThemeScope.h"

namespace parlowen {

using platform::ui::Color;
using platform::ui::IconRegistry;
using platform::ui::toQColor;

namespace {

// Side of the square artwork in pixels. The artwork widget is fixed at this size, and every rect
// it paints is derived from it.
constexpr int kArtwork = 80;
// Radius of the card's own rounded outline in `QueueRowView::paintEvent`; the artwork clips with a
// separate radius of 8.
constexpr int kCornerRadius = 14;

// Text on the linen card, kept readable.
QColor onLinen(const Color& color) { return toQColor(platform::ui::readableOn(color, {brandLinen()})); }


}  // namespace

// The square artwork: the hero image, the gradient while it loads, or the
// coloured placeholder with its quotation mark; the state badge on top.
class QueueRowArtwork : public QWidget {
public:
    explicit QueueRowArtwork(QWidget* parent = nullptr) : QWidget(parent) {
        setObjectName("artwork");
        setFixedSize(kArtwork, kArtwork);
    }
    // Copies only what painting needs. `hasHero_` records that a URL exists, whether or not the
    // image has arrived, which is what lets `paintEvent` tell "loading" apart from "no image at
    // all".
    void show(const QueueRowState& s, const ThemePalette& palette) {
        hasHero_ = s.item.heroImageURL.has_value();
        placeholder_ = QueueCardColors::color(queue_row::placeholderKey(s.item));
        badge_ = queue_row::stateBadge(s.item.state, palette);
        accent_ = palette.accent;
        update();
    }
    void setHero(QImage image) {
        hero_ = std::move(image);
        update();
    }
    void clearHero() {
        hero_ = {};
        update();
    }
    // True only when a URL is known and a non-null image has been set; a URL whose image is
    // pending or failed still paints the gradient.
    bool showsHero() const { return hasHero_ && !hero_.isNull(); }

protected:
    // Three cases, in order: a loaded hero image, a URL without an image yet (accent-to-linen
    // gradient), or no URL (tinted placeholder with a large serif quotation mark).
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF r(0, 0, kArtwork, kArtwork);
        QPainterPath clip;
        clip.addRoundedRect(r, 8, 8);
        // The clip is saved and restored around the artwork, so the badge painted afterwards is
        // not cut by the rounded rect.
        p.save();
        p.setClipPath(clip);
        if (showsHero()) {
            QSizeF size = hero_.size();
            // Scale to cover, then centre. For example, a 160 × 80 image against the 80 × 80 rect
            // stays 160 × 80, spans x from -40 to 120, and the clip trims 40 px on each side.
            size.scale(r.size(), Qt::KeepAspectRatioByExpanding);
            QRectF target(QPointF(), size);
            target.moveCenter(r.center());
            p.setRenderHint(QPainter::SmoothPixmapTransform);
            p.drawImage(target, hero_);
        } else if (hasHero_) {
            QLinearGradient g(r.topLeft(), r.bottomLeft());
            g.setColorAt(0, toQColor(accent_.opacity(0.18)));
            g.setColorAt(1, toQColor(brandLinen()));
            p.fillRect(r, g);
        } else {
            p.fillRect(r, toQColor(placeholder_.opacity(0.45)));
            QFont quote = platform::ui::systemFont(56, QFont::Bold, platform::ui::FontDesign::serif);
            p.setFont(quote);
            p.setPen(toQColor(brandInk().opacity(0.55)));
            p.drawText(r.translated(0, 8), Qt::AlignCenter, QString::fromUtf8("\u201C"));
        }
        p.restore();
        if (badge_) {
            const QFont glyph = platform::ui::systemFont(9, QFont::Bold);
            const int side = QFontMetrics(glyph).height();
            // The badge circle is the glyph height plus 8 px across, inset 5 px from the left and
            // bottom. With a glyph height of 12, the diameter is 20 and the top is 80 − 5 − 20 =
            // 55.
            const QRectF circle(5, kArtwork - 5 - (side + 8), side + 8, side + 8);
            p.setPen(Qt::NoPen);
            p.setBrush(toQColor(badge_->color.opacity(0.92)));
            p.drawEllipse(circle);
            // The symbol is inset 4 px on each side of the circle, so a 20 px circle holds a 12 ×
            // 12 white template pixmap.
            const QRectF symbol = circle.adjusted(4, 4, -4, -4);
            p.drawPixmap(symbol.topLeft(), IconRegistry::shared().templatePixmap(
                                               badge_->symbol, symbol.size().toSize(), Qt::white, devicePixelRatioF()));
        }
    }

private:
    bool hasHero_ = false;
    QImage hero_;
    Color placeholder_;
    Color accent_;
    std::optional<queue_row::Badge> badge_;
};

// The render progress: a faint capsule with the filled share over it. The
// filled width eases to each new value in 0.4 s.
class QueueRowProgressBar : public QWidget {
public:
    // Each animation step writes the interpolated value into `fraction_` and repaints; the
    // animation itself drives no property.
    explicit QueueRowProgressBar(QWidget* parent = nullptr) : QWidget(parent), animation_(this, "") {
        setObjectName("progressBar");
        setFixedHeight(static_cast<int>(queue_row::kProgressHeight));
        animation_.setDuration(400);
        animation_.setEasingCurve(QEasingCurve::OutCubic);
        QObject::connect(&animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
            fraction_ = v.toDouble();
            update();
        });
    }
    void setTint(const Color& accent) {
        accent_ = accent;
        update();
    }
    // An absent progress animates towards 0. `progress_` is stored even when the target is
    // unchanged. A repeated target then returns early, so an ease already running continues.
    // `target_` starts at -1, so the first call always goes through.
    void setProgress(std::optional<double> progress) {
        const double target = progress.value_or(0);
        progress_ = progress;
        if (target == target_) return;
        target_ = target;
        animation_.stop();
        // With animations off, or while the bar is hidden, the fill jumps straight to the target
        // instead of easing.
        if (!platform::ui::animationsEnabled() || !isVisible()) {
            fraction_ = target;
            update();
            return;
        }
        // Starting from `fraction_` rather than the previous target lets an interrupted ease
        // continue from the width that is actually drawn.
        animation_.setStartValue(fraction_);
        animation_.setEndValue(target);
        animation_.start();
    }
    // Uses the stored `progress_`, not the animated `fraction_`, so it gives the width the fill
    // will settle at.
    double targetWidth() const { return queue_row::progressFillWidth(width(), progress_); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        const double h = height();
        p.setBrush(toQColor(accent_.opacity(0.12)));
        // Both the track and the fill are capsules with a radius of half the height; the fill
        // width comes from `progressFillWidth` on the animated fraction.
        p.drawRoundedRect(QRectF(0, 0, width(), h), h / 2, h / 2);
        p.setBrush(toQColor(accent_));
        const double w = queue_row::progressFillWidth(width(), fraction_);
        p.drawRoundedRect(QRectF(0, 0, w, h), h / 2, h / 2);
    }

private:
    // A property-less animation: only its values are used.
    class Animation : public QVariantAnimation {
    public:
        Animation(QObject* parent, const char*) : QVariantAnimation(parent) {}
        // A no-op override, so no property is written; the second constructor argument is ignored.
        void updateCurrentValue(const QVariant&) override {}
    };
    Animation animation_;
    Color accent_;
    std::optional<double> progress_;
    double target_ = -1;
    double fraction_ = 0;
};

namespace {

// The title, elided to two lines at whatever width the card gives it.
class CardTitle : public QLabel {
public:
    // Keeps the full text so it can be elided again on each resize, and puts it in the tooltip so
    // an elided title can still be read.
    void setFullText(const QString& text) {
        full_ = text;
        setToolTip(text);
        elide();
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        elide();
    }

private:
    void elide() {
        // Elides against at least 60 px, so a label not yet laid out (width 0) still gets a
        // two-line cut. `setText` runs only when the shown text actually changes.
        const QString shown = platform::ui::elidedLines(full_, font(), std::max(60, width()), 2);
        if (shown != text()) setText(shown);
    }
    QString full_;
};

// The clickable left part of the card: artwork, title and meta line.
class TapArea : public QWidget {
public:
    explicit TapArea(std::function<void()> onClick) : onClick_(std::move(onClick)) {
        setObjectName("tapArea");
        setToolTip(queue_row::kOpenPlayerTooltip);
        setCursor(Qt::PointingHandCursor);
    }

protected:
    // Fires only for the left button, and only if the release lands inside, so a press dragged off
    // the area opens nothing.
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onClick_) onClick_();
    }

private:
    std::function<void()> onClick_;
};

}  // namespace

// The order matters. Symbols are registered before `refresh` asks for button pixmaps, `build`
// creates every child that `refresh` fills, and the hero load starts once `artwork_` exists.
QueueRowView::QueueRowView(platform::Executor& main, QueueRowState state, const ThemePalette& palette, Hooks hooks,
                           QWidget* parent)
    : QWidget(parent), main_(main), state_(std::move(state)), palette_(palette), hooks_(std::move(hooks)) {
    setObjectName("queueRow");
    ensureListenLaterSymbols();
    build();
    refresh();
    loadHeroImage();
}

// Ends `lifetime_`, whose weak handle each hero image load was given.
QueueRowView::~QueueRowView() { lifetime_.end(); }

// A column holding the main row and then the progress bar. The main row holds the clickable
// TapArea (artwork and text, stretch 1) and the button row. The buttons sit outside TapArea, so
// their clicks never reach its release handler.
void QueueRowView::build() {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(10);

    auto* mainRow = new QHBoxLayout;
    mainRow->setSpacing(12);
    auto* tap = new TapArea([this] {
        if (hooks_.onOpenPlayer) hooks_.onOpenPlayer();
    });
    auto* tapRow = new QHBoxLayout(tap);
    tapRow->setContentsMargins(0, 0, 0, 0);
    tapRow->setSpacing(12);
    artwork_ = new QueueRowArtwork;
    tapRow->addWidget(artwork_, 0, Qt::AlignTop);

    auto* text = new QVBoxLayout;
    text->setSpacing(6);
    title_ = new CardTitle;
    title_->setObjectName("title");
    title_->setFont(brandSerifTitle());
    {
        QPalette p = title_->palette();
        p.setColor(QPalette::WindowText, onLinen(brandInk()));
        title_->setPalette(p);
    }
    title_->setWordWrap(true);
    title_->setMinimumWidth(60);
    text->addWidget(title_);
    auto* meta = new QHBoxLayout;
    meta->setSpacing(6);
    QFont sourceFont = platform::ui::systemFont(10, QFont::DemiBold);
    sourceFont.setLetterSpacing(QFont::AbsoluteSpacing, 0.5);
    const QFont caption2 = platform::ui::systemFont(platform::ui::TextStyle::caption2);
    source_ = styledLabel({}, sourceFont, onLinen(palette_.accent), "source");
    sourceDot_ = styledLabel({}, caption2, onLinen(brandInk().opacity(0.4)), "sourceDot");
    status_ = styledLabel({}, caption2, onLinen(brandInk().opacity(0.55)), "status");
    errorDot_ = styledLabel({}, caption2, onLinen(brandInk().opacity(0.4)), "errorDot");
    error_ = styledLabel({}, caption2, onLinen(brandCoral()), "errorMessage");
    error_->setWordWrap(true);
    // Caps the error at two caption lines plus 2 px, so a long message wraps but cannot grow the
    // card further.
    error_->setMaximumHeight(2 * QFontMetrics(caption2).lineSpacing() + 2);
    for (QLabel* dot : {sourceDot_, errorDot_}) dot->setText(QString::fromUtf8("\u00B7"));
    for (QWidget* w : {static_cast<QWidget*>(source_), static_cast<QWidget*>(sourceDot_),
                       static_cast<QWidget*>(status_), static_cast<QWidget*>(errorDot_)})
        meta->addWidget(w, 0, Qt::AlignVCenter);
    // Only the error label stretches, so it takes the spare width and wraps inside it; when it is
    // hidden, the trailing stretch takes that width.
    meta->addWidget(error_, 1, Qt::AlignVCenter);
    meta->addStretch();
    text->addLayout(meta);
    text->addStretch();
    tapRow->addLayout(text, 1);
    tapRow->addSpacing(4);
    mainRow->addWidget(tap, 1);

    buttonRow_ = new QHBoxLayout;
    buttonRow_->setSpacing(4);
    mainRow->addLayout(buttonRow_);
    column->addLayout(mainRow);

    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(static_cast<int>(queue_row::kProgressIndent), 0, 0, 0);
    progress_ = new QueueRowProgressBar;
    progress_->setTint(palette_.accent);
    bar->addWidget(progress_);
    column->addLayout(bar);
}

// Equal states return before any work. The hero comparison must run before the move overwrites
// `state_`. Only a changed URL reloads the image, so progress updates leave the artwork alone.
void QueueRowView::setState(QueueRowState state) {
    if (state == state_) return;
    const bool heroChanged = state.item.heroImageURL != state_.item.heroImageURL;
    state_ = std::move(state);
    refresh();
    if (heroChanged) loadHeroImage();
}

// `refresh` sets neither the source colour nor the bar tint, so they are set here. Clearing
// `shownButtons_` makes `rebuildButtons` recreate the buttons in the new accent even when the set
// is the same.
void QueueRowView::setPalette(const ThemePalette& palette) {
    if (palette == palette_) return;
    palette_ = palette;
    QPalette p = source_->palette();
    p.setColor(QPalette::WindowText, onLinen(palette_.accent));
    source_->setPalette(p);
    progress_->setTint(palette_.accent);
    shownButtons_.reset();
    refresh();
    update();
}

// Every call re-pushes all fields. A missing source or error hides its label together with its
// separator dot, so the meta line never shows a stray dot.
void QueueRowView::refresh() {
    const QueueItem& item = state_.item;
    // `build` always creates `title_` as a CardTitle, which is what makes this cast hold.
    static_cast<CardTitle*>(title_)->setFullText(QString::fromStdString(item.title));
    const auto source = queue_row::sourceLabel(item);
    source_->setVisible(source.has_value());
    sourceDot_->setVisible(source.has_value());
    if (source) source_->setText(QString::fromStdString(*source));
    status_->setText(QString::fromStdString(queue_row::statusText(item)));
    const auto message = queue_row::errorMessage(item);
    errorDot_->setVisible(message.has_value());
    error_->setVisible(message.has_value());
    if (message) error_->setText(QString::fromStdString(*message));
    artwork_->show(state_, palette_);
    progress_->setVisible(queue_row::showsProgressBar(state_));
    progress_->setProgress(state_.progress);
    rebuildButtons();
}

// A refresh that wants the same set as `shownButtons_` keeps the existing buttons untouched.
void QueueRowView::rebuildButtons() {
    const auto wanted = queue_row::buttons(state_);
    if (shownButtons_ == wanted) return;
    shownButtons_ = wanted;
    // `takeAt(0)` until null empties the row front to back; each layout item is deleted at once,
    // its widget deferred.
    while (auto* entry = buttonRow_->takeAt(0)) {
        if (auto* w = entry->widget()) {
            w->hide();
            w->setParent(nullptr);  // gone from the card now; deleted once its click has returned
            w->deleteLater();
        }
        delete entry;
    }
    // The play buttons use the title2 text height as their icon size, the others the body text
    // height.
    const int titleSize = QFontMetrics(platform::ui::systemFont(platform::ui::TextStyle::title2)).height();
    const int smallSize = QFontMetrics(platform::ui::systemFont(platform::ui::TextStyle::body)).height();
    auto add = [&](const std::optional<queue_row::SymbolButton>& spec, const char* name, int size, const Color& tint,
                   const std::function<void()>* hook) {
        if (!spec) return;
        auto* b = new QToolButton;
        b->setObjectName(name);
        b->setAutoRaise(true);
        // The tint is adjusted to a contrast of at least 3.0 against linen. The same ink colours
        // both the text and the icon pixmap, so they match.
        const QColor ink = toQColor(platform::ui::readableOn(tint, {brandLinen()}, 3.0));
        b->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; color: %1; }")
                             .arg(ink.name(QColor::HexArgb)));
        b->setIconSize({size, size});
        b->setIcon(QIcon(IconRegistry::shared().templatePixmap(spec->symbol, {size, size}, ink, devicePixelRatioF())));
        if (!spec->caption.empty()) {
            // The article's and the podcast's play symbols are alike: the word tells them apart.
            b->setText(QString::fromStdString(spec->caption));
            b->setFont(platform::ui::systemFont(platform::ui::TextStyle::caption2));
            b->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        }
        b->setToolTip(QString::fromStdString(spec->tooltip));
        b->setAccessibleName(QString::fromStdString(spec->tooltip));
        b->setProperty("symbol", QString::fromStdString(spec->symbol));
        b->setEnabled(spec->enabled);
        b->setCursor(Qt::PointingHandCursor);
        // Captures a pointer into `hooks_`, so a click calls the hook stored there at that moment,
        // and an empty hook is skipped.
        connect(b, &QToolButton::clicked, this, [hook] {
            if (*hook) (*hook)();
        });
        buttonRow_->addWidget(b, 0, Qt::AlignVCenter);
    };
    // Share and delete use half-opacity ink instead of the accent.
    const Color quiet = brandInk().opacity(0.5);
    // These calls run left to right in the row; a spec that is absent adds nothing.
    add(wanted.playPause, "playPauseButton", titleSize, palette_.accent, &hooks_.onPlayPause);
    add(wanted.podcastPlayPause, "podcastPlayPauseButton", titleSize, palette_.accent, &hooks_.onPlayPausePodcast);
    add(wanted.makePodcast, "makePodcastButton", smallSize, palette_.accent, &hooks_.onMakePodcast);
    add(wanted.share, "shareButton", smallSize, quiet, &hooks_.onShare);
    add(wanted.openInBrowser, "openInBrowserButton", smallSize, palette_.accent, &hooks_.onOpenInBrowser);
    add(wanted.remove, "deleteButton", smallSize, quiet, &hooks_.onDelete);
}

void QueueRowView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Inset by half a pixel so the 1 px outline lies on whole pixels instead of straddling the
    // widget edge.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(toQColor(palette_.accent.opacity(0.18)), 1));
    p.setBrush(toQColor(brandLinen()));
    p.drawRoundedRect(r, kCornerRadius, kCornerRadius);
}

double QueueRowView::progressTargetWidth() const { return progress_->targetWidth(); }

bool QueueRowView::showsHeroImage() const { return artwork_->showsHero(); }

// The old image is cleared first, so a changed or removed URL never keeps showing the previous
// artwork. A URL that is not a file URL loads nothing and leaves the gradient, since `hasHero_` is
// still set.
void QueueRowView::loadHeroImage() {
    artwork_->clearHero();
    const auto& url = state_.item.heroImageURL;
    if (!url || !url->isFileURL()) return;
    loadImageFile(main_, url->filePath(), lifetime_.weak(), [this](QImage image) { artwork_->setHero(std::move(image)); });
}

}  // namespace parlowen
