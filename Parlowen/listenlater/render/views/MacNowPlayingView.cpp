/*
 * Builds a fixed-size now-playing panel over the shared queue player and keeps it current. The
 * constructor builds the widget tree once, subscribes to each player observable and to podcast
 * changes, then refreshes and starts loading the hero image. Each change only schedules a refresh
 * posted to the main executor, and refresh recomputes every label, slider, icon and enabled state
 * from the player, the item and the chosen variant. Controls call straight into the player, and
 * the variant is taken from the player once, on first show. lifetime_ ties the posted refresh and
 * the image callback to the view.
 */
#include "Parlowen/listenlater/render/views/MacNowPlayingView.h"

#include <cmath>
#include <filesystem>

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "Parlowen/services/look/BrandColors.h"
#include "Parlowen/services/look/BrandFonts.h"
#include "platform/ui/Fonts.h"
#include "Parlowen/services/look/MascotArtwork.h"
#include "Parlowen/listenlater/render/player/NowPlayingModel.h"
#include "Parlowen/listenlater/render/views/HeroImage.h"
#include "Parlowen/listenlater/render/views/NowPlayingSymbols.h"
#include "platform/ui/Contrast.h"
#include "platform/ui/FloatSlider.h"
#include "platform/ui/IconRegistry.h"
#include "platform/ui/ThemeScope.h"

namespace parlowen {

using platform::ui::Color;
using platform::ui::IconRegistry;
using platform::ui::toQColor;
using Variant = MacQueuePlayer::Variant;

namespace {

// Outer diameter of the artwork disc. The image circle of kArtworkImage sits inside it, inset (140
// − 124) / 2 = 8 on each side, which leaves a band of the accent disc showing.
constexpr int kArtwork = 140;
constexpr int kArtworkImage = 124;
constexpr const char* kMascot = "quon-reading";

// Brand ink at `opacity` on the cream background, kept readable.
QColor ink(double opacity) { return toQColor(platform::ui::readableOn(brandInk().opacity(opacity), {brandCream()})); }

// Returns an empty label with the given font, colour and object name. The object names are what
// the tests and screenshots look widgets up by.
QLabel* label(const QFont& font, const QColor& color, const char* name) {
    return platform::ui::styledLabel({}, font, color, name);
}

// A slider drawn for the cream background whatever the theme: light groove,
// `tint` for the filled part.
void tintSlider(QWidget* slider, const QColor& tint) {
    // The groove roles get linen and the frame roles get faint ink, so the slider reads on the
    // cream panel even when the theme palette is dark.
    QPalette p = slider->palette();
    p.setColor(QPalette::Highlight, tint);
    for (auto role : {QPalette::Window, QPalette::Base, QPalette::Button})
        p.setColor(role, toQColor(brandLinen()));
    p.setColor(QPalette::Mid, ink(0.3));
    p.setColor(QPalette::Dark, ink(0.3));
    slider->setPalette(p);
}

// Makes a flat, borderless button whose icon is the named template symbol, tinted to `tint` at
// `size`.
QToolButton* symbolButton(const char* symbol, int size, const QColor& tint, const char* name) {
    auto* b = new QToolButton;
    b->setObjectName(name);
    b->setAutoRaise(true);
    b->setStyleSheet("QToolButton { border: none; background: transparent; }");
    b->setIconSize({size, size});
    b->setIcon(QIcon(IconRegistry::shared().templatePixmap(symbol, {size, size}, tint)));
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

// A non-interactive counterpart of symbolButton, used for the tortoise and hare beside the speed
// slider.
QLabel* symbolLabel(const char* symbol, int size, const QColor& tint, const char* name) {
    auto* l = new QLabel;
    l->setObjectName(name);
    l->setPixmap(IconRegistry::shared().templatePixmap(symbol, {size, size}, tint));
    return l;
}

}  // namespace

// The round artwork: a faint accent disc, the hero image (or the mascot)
// clipped to a circle, and a ring in the palette's dot stroke.
class NowPlayingArtwork : public QWidget {
public:
    // Starts with the mascot, so the disc is not empty before a hero image arrives or when none
    // ever does.
    NowPlayingArtwork(const ThemePalette& palette, QWidget* parent = nullptr)
        : QWidget(parent), palette_(palette) {
        setObjectName("nowPlayingArtwork");
        setFixedSize(kArtwork, kArtwork);
        showMascot();
    }
    void showMascot() {
        // Rendered at the device pixel ratio so the mascot stays sharp on high-density screens.
        image_ = IconRegistry::shared().image(kMascot, {kArtworkImage, kArtworkImage}, devicePixelRatioF());
        isHero_ = false;
        update();
    }
    // Takes any image it is given. showsHeroImage reports true from here until showMascot runs
    // again.
    void showHero(QImage image) {
        image_ = std::move(image);
        isHero_ = true;
        update();
    }
    bool showsHeroImage() const { return isHero_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        const QRectF outer(0, 0, kArtwork, kArtwork);
        p.setPen(Qt::NoPen);
        // A faint accent disc across the full 140 square. It shows in the 8-wide band around the
        // image circle and behind a mascot that does not fill the circle.
        p.setBrush(toQColor(palette_.accent.opacity(0.14)));
        p.drawEllipse(outer);

        const qreal inset = (kArtwork - kArtworkImage) / 2.0;
        const QRectF inner = outer.adjusted(inset, inset, -inset, -inset);
        QPainterPath clip;
        clip.addEllipse(inner);
        // save and restore limit the circular clip to the image, so the ring drawn afterwards is
        // not clipped.
        p.save();
        p.setClipPath(clip);
        if (!image_.isNull()) {
            QSizeF size = image_.size();
            // The hero image fills the circle; the mascot fits inside it.
            size.scale(inner.size(), isHero_ ? Qt::KeepAspectRatioByExpanding : Qt::KeepAspectRatio);
            // Example: a 64×48 hero scaled by expanding becomes about 165×124, so it is wider than
            // the circle and the clip cuts it. Fitted with KeepAspectRatio, the same image would
            // be 124×93.
            QRectF target(QPointF(), size);
            target.moveCenter(inner.center());
            p.drawImage(target, image_);
        }
        p.restore();

        // Stroked inside its bounds.
        p.setBrush(Qt::NoBrush);
        // A 2-wide pen centred on an ellipse inset by 1 covers 0 to 2 from the edge, so the ring
        // stays within the widget's 140 square.
        p.setPen(QPen(toQColor(palette_.dotStroke), 2));
        p.drawEllipse(outer.adjusted(1, 1, -1, -1));
    }

private:
    ThemePalette palette_;
    QImage image_;
    bool isHero_ = false;
};

// The executor, player and podcast source are held by reference, so they must outlive the view.
MacNowPlayingView::MacNowPlayingView(Dependencies deps, QueueItem item, const ThemePalette& palette,
                                     std::function<void()> dismiss, QWidget* parent)
    : QWidget(parent),
      main_(deps.main),
      player_(deps.player),
      podcasts_(deps.podcasts),
      articleVoiceName_(std::move(deps.articleVoiceName)),
      item_(std::move(item)),
      palette_(palette),
      dismiss_(std::move(dismiss)) {
    setObjectName("nowPlayingPanel");
    // The voice name is looked up here, and again only in setItem when the engine or the voice ID
    // changes.
    if (articleVoiceName_) articleVoice_ = articleVoiceName_(item_);
    setFixedSize(kWidth, kHeight);
    ensureMascotArtwork();
    ensureNowPlayingSymbols();
    build();

    // One handler serves every observable. The value passed in is ignored, and refresh re-reads
    // everything.
    auto changed = [this](const auto&) { scheduleRefresh(); };
    subscriptions_ += player_.currentItemID().subscribe(changed);
    subscriptions_ += player_.currentVariant().subscribe(changed);
    subscriptions_ += player_.isPlaying().subscribe(changed);
    subscriptions_ += player_.currentTime().subscribe(changed);
    subscriptions_ += player_.duration().subscribe(changed);
    subscriptions_ += player_.rate().subscribe(changed);
    // Podcast renders feed canPlay and the voice label, so a podcast change refreshes the panel
    // too.
    subscriptions_ += podcasts_.onChange([this] { scheduleRefresh(); });
    // Runs synchronously, so the panel is filled in before it is first shown, without waiting for
    // the executor.
    refresh();
    // Must follow build, because loadHeroImage uses artwork_.
    loadHeroImage();
}

// Ends lifetime_ while every member still exists. Both the posted refresh and the hero-image
// callback are tied to it.
MacNowPlayingView::~MacNowPlayingView() { lifetime_.end(); }

void MacNowPlayingView::build() {
    // The cream is the brand's, whatever the theme: painted, not taken from the palette.
    setAutoFillBackground(false);

    // The content sits in a vertical-only scroll area, so a tall title or caption scrolls inside
    // the fixed panel instead of growing it.
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName("nowPlayingScroll");
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The viewport and the content paint no background of their own, so the cream that paintEvent
    // fills shows through every layer.
    scroll->viewport()->setAutoFillBackground(false);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(scroll);

    auto* content = new QWidget;
    content->setObjectName("nowPlayingContent");
    content->setAutoFillBackground(false);
    auto* column = new QVBoxLayout(content);
    column->setSpacing(14);
    column->setContentsMargins(28, 20, 28, 20);

    // Artwork.
    column->addSpacing(4);
    // Created without a parent; the column layout reparents it to content.
    artwork_ = new NowPlayingArtwork(palette_);
    column->addWidget(artwork_, 0, Qt::AlignHCenter);

    // Title and caption line.
    auto* titleGroup = new QVBoxLayout;
    titleGroup->setSpacing(6);
    title_ = label(brandTitle(), ink(1), "nowPlayingTitle");
    title_->setAlignment(Qt::AlignHCenter);
    title_->setWordWrap(true);
    titleGroup->addWidget(title_);
    auto* caption = new QHBoxLayout;
    caption->setSpacing(6);
    caption->addStretch();
    // refresh hides source_ and its dot together when the item has no source app, so the caption
    // then starts with the voice.
    source_ = label(brandCaption(), ink(0.55), "nowPlayingSource");
    sourceDot_ = label(brandCaption(), ink(0.3), "nowPlayingSourceDot");
    sourceDot_->setText(QString::fromUtf8("\u00B7"));
    voice_ = label(brandCaption(), ink(0.55), "nowPlayingVoice");
    auto* voiceDot = label(brandCaption(), ink(0.3), "nowPlayingVoiceDot");
    voiceDot->setText(QString::fromUtf8("\u00B7"));
    // Qt 6.4 cannot ask for tabular figures; the desktop's sans fonts draw
    // digits of one width by default, so times and the rate do not jitter.
    rateText_ = label(brandCaption(), ink(0.55), "nowPlayingRate");
    // The stretches added on both sides centre the caption row, whatever the length of its parts.
    for (QWidget* w : {static_cast<QWidget*>(source_), static_cast<QWidget*>(sourceDot_), static_cast<QWidget*>(voice_),
                       static_cast<QWidget*>(voiceDot), static_cast<QWidget*>(rateText_)})
        caption->addWidget(w);
    caption->addStretch();
    titleGroup->addLayout(caption);
    column->addLayout(titleGroup);

    // Quote: at most three lines, at least 60 high.
    quote_ = label(brandBody(), ink(0.85), "nowPlayingQuote");
    quote_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    quote_->setWordWrap(true);
    quote_->setContentsMargins(4, 0, 4, 0);
    // With a line spacing of 18 the cap is max(60, 54) = 60. With 24 it grows to 72, which still
    // leaves room for three lines.
    const int lineHeight = QFontMetrics(brandBody()).lineSpacing();
    quote_->setMinimumHeight(60);
    quote_->setMaximumHeight(std::max(60, 3 * lineHeight));
    column->addWidget(quote_);

    // Progress.
    auto* progressGroup = new QVBoxLayout;
    progressGroup->setSpacing(6);
    // Works in fractions from 0 to 1. In the tests, moving it halfway on a 300-second item seeks
    // to 150.
    progress_ = new platform::ui::FloatSlider(0, 1);
    progress_->setObjectName("nowPlayingProgress");
    progress_->setAccessibleName("Position");
    tintSlider(progress_, toQColor(palette_.accent));
    connect(progress_, &platform::ui::FloatSlider::valueEdited, this, [this](double f) {
        // An edit for which seekTarget gives no time is ignored.
        if (auto target = now_playing::seekTarget(player_, f)) player_.seek(*target);
    });
    progressGroup->addWidget(progress_);
    auto* times = new QHBoxLayout;
    elapsed_ = label(brandCaption(), ink(0.55), "nowPlayingElapsed");
    total_ = label(brandCaption(), ink(0.55), "nowPlayingTotal");
    times->addWidget(elapsed_);
    times->addStretch();
    times->addWidget(total_);
    progressGroup->addLayout(times);
    column->addLayout(progressGroup);

    // Transport.
    auto* transport = new QHBoxLayout;
    transport->setSpacing(24);
    transport->addStretch();
    // The skip buttons match the height of the title font, so they scale with the brand type. The
    // play button is fixed at 56.
    const int titleSize = QFontMetrics(brandTitle()).height();
    back_ = symbolButton("gobackward.15", titleSize, ink(0.75), "nowPlayingBack");
    playPause_ = symbolButton("play.circle.fill", 56, toQColor(palette_.accent), "nowPlayingPlayPause");
    // Drawn once: the button swaps them as playback starts and stops.
    playIcon_ = playPause_->icon();
    pauseIcon_ = QIcon(IconRegistry::shared().templatePixmap("pause.circle.fill", {56, 56}, toQColor(palette_.accent)));
    forward_ = symbolButton("goforward.30", titleSize, ink(0.75), "nowPlayingForward");
    back_->setAccessibleName("Back 15 seconds");
    forward_->setAccessibleName("Forward 30 seconds");
    // The skips act on whatever audio the player holds, which may not be this item. Only the play
    // button targets item_ and variant_.
    connect(back_, &QToolButton::clicked, this, [this] { player_.skip(-15); });
    connect(playPause_, &QToolButton::clicked, this, [this] { player_.toggle(item_, variant_); });
    connect(forward_, &QToolButton::clicked, this, [this] { player_.skip(30); });
    for (QWidget* w : {back_, playPause_, forward_}) transport->addWidget(w, 0, Qt::AlignVCenter);
    transport->addStretch();
    column->addLayout(transport);

    // Speed.
    speedRow_ = new QWidget;
    speedRow_->setObjectName("nowPlayingSpeedRow");
    auto* speed = new QHBoxLayout(speedRow_);
    speed->setContentsMargins(0, 0, 0, 0);
    speed->setSpacing(12);
    const int captionSize = QFontMetrics(brandCaption()).height();
    speed->addWidget(symbolLabel("tortoise.fill", captionSize, ink(0.55), "nowPlayingSlower"));
    // The range runs from the player's minimum rate to its maximum; in the tests that is 0.5 to
    // 2.0.
    speed_ = new platform::ui::FloatSlider(MacQueuePlayer::kMinRate, MacQueuePlayer::kMaxRate);
    speed_->setObjectName("nowPlayingSpeed");
    // Its tortoise and hare say it to the eye only.
    speed_->setAccessibleName("Speed");
    tintSlider(speed_, ink(0.55));
    connect(speed_, &platform::ui::FloatSlider::valueEdited, this, [this](double v) {
        // Example: 1.1495 × 10 = 11.495, which rounds to 11 and gives a rate of 1.1.
        player_.setRate(static_cast<float>(std::round(v * 10) / 10));  // steps of 0.1
    });
    speed->addWidget(speed_, 1);
    speed->addWidget(symbolLabel("hare.fill", captionSize, ink(0.55), "nowPlayingFaster"));
    column->addWidget(speedRow_);

    // The stretch takes any spare height, so the controls stay packed at the top when the content
    // is shorter than the viewport.
    column->addStretch(1);
    column->addSpacing(12);
    scroll->setWidget(content);
    content->setAutoFillBackground(false);  // setWidget turns it on

    // Close, over the content at the top-trailing corner.
    close_ = new QToolButton(this);
    close_->setObjectName("nowPlayingClose");
    close_->setAutoRaise(true);
    close_->setStyleSheet("QToolButton { border: none; background: transparent; }");
    close_->setToolTip(kCloseTooltip);
    close_->setAccessibleName("Close");  // a picture only; the tool tip reads as its description
    close_->setIconSize({22, 22});
    {
        // Drawn in device pixels with the ratio set, so 22 logical points stay sharp. The cream
        // disc under the 60% accent mark keeps the button opaque over content scrolling beneath
        // it.
        QPixmap icon(22 * devicePixelRatioF(), 22 * devicePixelRatioF());
        icon.setDevicePixelRatio(devicePixelRatioF());
        icon.fill(Qt::transparent);
        QPainter p(&icon);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(toQColor(brandCream()));
        p.drawEllipse(QRectF(0, 0, 22, 22));
        p.drawPixmap(0, 0, IconRegistry::shared().templatePixmap("xmark.circle.fill", {22, 22},
                                                                  toQColor(palette_.accent.opacity(0.6)),
                                                                  devicePixelRatioF()));
        p.end();
        close_->setIcon(QIcon(icon));
    }
    close_->setFixedSize(22, 22);
    close_->setCursor(Qt::PointingHandCursor);
    connect(close_, &QToolButton::clicked, this, [this] {
        // dismiss_ may be empty. Closing only asks the host to dismiss the panel and leaves the
        // player alone.
        if (dismiss_) dismiss_();
    });
    // Raised after the scroll area was added, so the button paints above it.
    close_->raise();
}

void MacNowPlayingView::paintEvent(QPaintEvent*) {
    // Fills the whole rect with brand cream whatever the palette. Because build turned auto-fill
    // off throughout, this fill is what shows.
    QPainter(this).fillRect(rect(), toQColor(brandCream()));
}

void MacNowPlayingView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Placed 12 in from the top and from the trailing edge: at a width of 460, the 22-wide button
    // sits at x = 426.
    close_->move(width() - 12 - close_->width(), 12);
    close_->raise();
}

void MacNowPlayingView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Only the first show takes the variant from the player; later shows change nothing.
    if (appeared_) return;
    appeared_ = true;
    // Applies only when the player holds this very item. For another item, the panel keeps the
    // article variant and plays nothing until the play button is pressed.
    if (player_.currentItemID().get() == item_.id)
        if (const auto loaded = player_.currentVariant().get()) setVariant(*loaded);
}

void MacNowPlayingView::setVariant(Variant variant) {
    // Article is the default, so appearing for an item held in the article variant returns here
    // and nothing starts. A held podcast variant differs, so it is played.
    if (variant == variant_) return;
    variant_ = variant;
    // showEvent sets appeared_ before calling this, so play resumes the held item at once.
    if (appeared_) player_.play(item_, variant_);
    refresh();
}

void MacNowPlayingView::setItem(QueueItem item) {
    // Both comparisons read the old item_, so they must run before it is replaced.
    const bool heroChanged = item.heroImageURL != item_.heroImageURL;
    const bool voiceChanged = item.voiceEngine != item_.voiceEngine || item.voiceID != item_.voiceID;
    item_ = std::move(item);
    if (voiceChanged && articleVoiceName_) articleVoice_ = articleVoiceName_(item_);
    refresh();
    // Only a new hero URL reloads, and a reload first falls back to the mascot.
    if (heroChanged) loadHeroImage();
}

void MacNowPlayingView::scheduleRefresh() {
    // Observers hear a change before the player holds it: read it a turn later.
    if (refreshPending_) return;
    // Bursts are merged: however many observables fire in one turn, one refresh is posted, and the
    // flag clears when it runs.
    refreshPending_ = true;
    // guard ties the callback to lifetime_, which the destructor ends.
    main_.post(lifetime_.guard([this] {
        refreshPending_ = false;
        refresh();
    }));
}

void MacNowPlayingView::refresh() {
    const auto podcast = podcasts_.render(item_.id);
    // canPlay depends on the item, the variant and the podcast render. It gates every playback
    // control below, while close stays enabled.
    const bool canPlay = now_playing::canPlay(item_, variant_, podcast);

    title_->setText(QString::fromStdString(item_.title));
    const bool hasSource = item_.sourceApp.has_value();
    source_->setVisible(hasSource);
    sourceDot_->setVisible(hasSource);
    if (hasSource) source_->setText(QString::fromStdString(*item_.sourceApp));
    voice_->setText(QString::fromStdString(now_playing::voiceLabel(item_, variant_, podcast, articleVoice_)));
    rateText_->setText(QString::fromStdString(now_playing::rateText(player_.rate().get())));
    quote_->setText(QString::fromStdString(now_playing::quote(item_.text)));

    progress_->setValue(now_playing::progressFraction(player_));
    elapsed_->setText(QString::fromStdString(now_playing::formatTime(player_.currentTime().get())));
    // With other audio loaded, the tests show the total of that loaded audio rather than of item_.
    total_->setText(QString::fromStdString(now_playing::formatTime(now_playing::totalTime(player_, item_))));

    // Shows Pause only while the player is playing this item in this variant. Otherwise it shows
    // Play, even while other audio plays.
    const bool playingThis = now_playing::isPlayingThis(player_, item_, variant_);
    playPause_->setIcon(playingThis ? pauseIcon_ : playIcon_);
    playPause_->setAccessibleName(playingThis ? "Pause" : "Play");
    // Brings the slider back to the player's rate after an edit was rounded to a step of 0.1.
    speed_->setValue(player_.rate().get());

    for (QWidget* w : {static_cast<QWidget*>(progress_), static_cast<QWidget*>(back_),
                       static_cast<QWidget*>(playPause_), static_cast<QWidget*>(forward_), speedRow_})
        w->setEnabled(canPlay);
}

void MacNowPlayingView::loadHeroImage() {
    artwork_->showMascot();
    // Reset to the mascot first, so a changed item never keeps the old hero. Non-file URLs are not
    // fetched, and the mascot stays.
    if (!item_.heroImageURL || !item_.heroImageURL->isFileURL()) return;
    // Decoded off the main thread; the mascot shows meanwhile and stays on failure.
    loadImageFile(main_, item_.heroImageURL->filePath(), lifetime_.weak(),
                  [this](QImage image) { artwork_->showHero(std::move(image)); });
}

// True only after a hero image has been decoded and delivered; false while it loads or after a
// failed read.
bool MacNowPlayingView::showsHeroImage() const { return artwork_->showsHeroImage(); }

}  // namespace parlowen
