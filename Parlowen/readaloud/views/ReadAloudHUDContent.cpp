/*
 * Builds and runs the read-aloud HUD card widget. The constructor lays out a mascot beside a
 * column of rows: engagement chip, status line, sentence, mark chips, transport buttons and rate
 * slider. A close button floats above the layout. The widget subscribes to the model: each applied
 * snapshot triggers render(), rate changes update only the slider, and a theme change rebuilds
 * everything in the new accent. Rendering asks ReadAloudHUDContentModel for every text and
 * visibility decision. User input goes back out through the callbacks in ReadAloudHUDActions,
 * never into the model. SpeechMarkChip is a capsule button per mark that shows a checkmark while
 * its model reports it was copied.
 */
#include "Parlowen/readaloud/views/ReadAloudHUDContent.h"

#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QScrollArea>
#include <QSlider>
#include <QVBoxLayout>

#include "Parlowen/services/look/BrandColors.h"
#include "Parlowen/services/look/BrandFonts.h"
#include "Parlowen/services/look/BrandViews.h"
#include "Parlowen/services/look/MascotArtwork.h"
#include "Parlowen/notepad/CloudConsent.h"
#include "Parlowen/readaloud/views/ReadAloudSymbols.h"
#include "Parlowen/services/settings/PreferencesStore.h"
#include "Parlowen/services/look/ThemePalette.h"
#include "platform/ui/Contrast.h"
#include "platform/ui/FloatSlider.h"
#include "platform/ui/FloatingPanel.h"
#include "platform/ui/Fonts.h"
#include "platform/ui/IconRegistry.h"
#include "platform/ui/MenuPicker.h"
#include "platform/ui/ThemeScope.h"

namespace parlowen {
namespace {

using platform::ui::Color;
using platform::ui::toQColor;
using Rules = ReadAloudHUDContentModel;
using Mode = ReadAloudUIState::Mode;

// Margin between the widget edge and the painted card; the paint rect, the mascot row margin and
// the close button position all use it.
constexpr int kOuterInset = 4;
// Added to kOuterInset for the mascot row's margin, so content sits 18 px in from the widget edge.
constexpr int kPadding = 14;
// Side of the square mascot image, in logical pixels.
constexpr int kMascot = 64;
// The close button's border-radius of 9px in its style sheet is half of this, which makes it a
// circle.
constexpr int kCloseSize = 18;
// The dark scheme's orange.
constexpr Color kOrange = Color::rgb8(0xFF, 0x9F, 0x0A);

// Converts a UTF-8 std::string from the model into a QString.
QString q(const std::string& s) { return QString::fromStdString(s); }

// Plain text so model strings are never parsed as rich text. The object name lets applyAccent find
// the badge's 'symbol' and 'text' labels with findChild.
QLabel* namedLabel(const char* name, QWidget* parent = nullptr) {
    auto* label = new QLabel(parent);
    label->setObjectName(QLatin1String(name));
    label->setTextFormat(Qt::PlainText);
    return label;
}

// Formats a colour for style sheets with Qt's 0-255 channels. For example, kOrange at full opacity
// gives 'rgba(255,159,10,255)'.
QString rgba(const Color& c) {
    const QColor qc = toQColor(c);
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(qc.red()).arg(qc.green()).arg(qc.blue()).arg(qc.alpha());
}

// A capsule drawn by the style sheet: `fill`, an optional hairline border, `ink` for the text.
QString capsuleStyle(const char* type, const Color& fill, std::optional<Color> border, const Color& ink, int padX,
                     int padY, int radius) {
    // %1 to %4 are filled by one arg call. Then %5 is the radius, %6 is padY and %7 is padX. The
    // CSS 'padding: Ypx Xpx' therefore puts vertical before horizontal: a chip's 8, 3 gives
    // 'padding: 3px 8px'.
    return QStringLiteral("%1 { color: %2; background: %3; border: %4; border-radius: %5px; padding: %6px %7px; }")
        .arg(QLatin1String(type), rgba(ink), rgba(fill),
             border ? QStringLiteral("1px solid ") + rgba(*border) : QStringLiteral("none"))
        .arg(radius)
        .arg(padY)
        .arg(padX);
}

// Registers the read-aloud symbols before the lookup, then returns a template pixmap tinted to
// tint at the given device pixel ratio.
QPixmap symbol(const std::string& name, QSize size, const Color& tint, qreal dpr) {
    ensureReadAloudSymbols();
    return platform::ui::IconRegistry::shared().templatePixmap(name, size, toQColor(tint), dpr);
}

// Icon side for caption-sized rows: the caption font's line height minus 3.
int captionSide() { return QFontMetrics(brandCaption()).height() - 3; }

}  // namespace

// ---- SpeechMarkChip ----

SpeechMarkChip::SpeechMarkChip(SpeechMark mark, Color accent, platform::Pasteboard& pasteboard,
                               platform::Executor& main, QWidget* parent)
    : QToolButton(parent), model_(std::move(mark), pasteboard, main), accent_(accent) {
    setObjectName(QStringLiteral("markChip"));
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::PointingHandCursor);
    setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    setFont(brandCaption());
    setToolTip(q(model_.help()));
    setAccessibleName(q(model_.accessibilityLabel()));
    // The accent colour at 16% opacity fills the capsule, at 40% draws its border, and at full
    // strength colours the text.
    setStyleSheet(capsuleStyle("QToolButton", accent.opacity(0.16), accent.opacity(0.40), accent, 8, 3, 10));
    // The model handles the click.
    connect(this, &QToolButton::clicked, this, [this] { model_.click(); });
    // The flag tells its subscribers before it holds the new value.
    copiedSubscription_ = model_.copied.subscribe([this](const bool& copied) { redraw(copied); });
}

// Takes the copied flag as an argument instead of reading the model, because the subscription
// fires before the flag holds its new value. Copied shows a checkmark and 'Copied'; otherwise the
// chip shows the mark kind's symbol and its label.
void SpeechMarkChip::redraw(bool copied) {
    const int side = captionSide();
    setIconSize({side, side});
    const std::string name = copied ? std::string("checkmark") : SpeechMarkChipModel::kindSymbol(model_.mark().kind);
    setIcon(QIcon(symbol(name, {side, side}, accent_, devicePixelRatioF())));
    setText(copied ? QStringLiteral("Copied") : q(model_.mark().label));
}

// ---- ReadAloudHUDContent ----

ReadAloudHUDContent::ReadAloudHUDContent(ReadAloudHUDModel& model, const ReadAloudHUDActions& actions,
                                         PreferencesStore& preferences, Dependencies dependencies,
                                         std::function<void()> onClose, QWidget* parent)
    : QWidget(parent),
      model_(model),
      actions_(actions),
      deps_(std::move(dependencies)),
      onClose_(std::move(onClose)),
      accent_(parlowen::palette(preferences.selectedTheme.get()).accent),
      mascot_(namedLabel("mascot")),
      close_(new QToolButton(this)),
      chipHost_(new QWidget),
      progress_(new QProgressBar),
      statusText_(namedLabel("statusText")),
      summaryBadge_(new QWidget),
      voiceDot_(namedLabel("voiceDot")),
      voiceName_(namedLabel("voiceName")),
      voicePicker_(new platform::ui::MenuPicker),
      cloudBadge_(new QToolButton),
      switchedNote_(namedLabel("switchedNote")),
      counter_(namedLabel("counter")),
      sentence_(new QScrollArea),
      sentenceText_(namedLabel("sentenceText")),
      marks_(new QScrollArea),
      marksRow_(new QWidget),
      slow_(namedLabel("slowSymbol")),
      rateSlider_(new platform::ui::FloatSlider(Rules::kMinimumRate, Rules::kMaximumRate)),
      fast_(namedLabel("fastSymbol")),
      rateLabel_(namedLabel("rateLabel")) {
    setObjectName(QStringLiteral("readAloudHUDContent"));
    // Lets the inset corners outside the painted card stay transparent.
    setAttribute(Qt::WA_TranslucentBackground);
    // The content takes the keyboard when the panel does; its controls never do.
    setFocusPolicy(Qt::ClickFocus);

    // The row's margin is kOuterInset + kPadding, 18 px, which keeps the content inside the card
    // painted at kOuterInset.
    auto* row = platform::ui::mascotRow(this, mascot_, kMascot, kOuterInset + kPadding);
    // Must run before the pixmap lookup, or the mascot image is not yet in the registry.
    ensureMascotArtwork();
    mascot_->setPixmap(platform::ui::IconRegistry::shared().pixmap(Rules::kMascotImage, {kMascot, kMascot},
                                                                  devicePixelRatioF()));
    // render() casts this effect back to QGraphicsOpacityEffect, so the mascot must keep this
    // exact effect.
    mascot_->setGraphicsEffect(new QGraphicsOpacityEffect(mascot_));
    row->addWidget(mascot_, 0, Qt::AlignTop);

    auto* column = new QVBoxLayout;
    column->setSpacing(10);
    row->addLayout(column, 1);

    // 1. Engagement chip.
    chipHost_->setObjectName(QStringLiteral("engagementChip"));
    // renderChip adds the chip view to chipHost_->layout(), so this layout must exist before the
    // first render.
    auto* chipBox = new QHBoxLayout(chipHost_);
    chipBox->setContentsMargins(0, 0, 0, 0);
    column->addWidget(chipHost_);

    // 2. Header: status line, spacer, counter.
    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    auto* status = new QHBoxLayout;
    status->setSpacing(6);
    progress_->setObjectName(QStringLiteral("statusProgress"));
    // A range of 0 to 0 shows Qt's busy indicator. renderStatus switches to 0 to 100 whenever a
    // percentage is known.
    progress_->setRange(0, 0);
    progress_->setTextVisible(false);
    progress_->setFixedSize(28, 6);
    status->addWidget(progress_, 0, Qt::AlignVCenter);
    statusText_->setFont(brandCallout());
    status->addWidget(statusText_, 0, Qt::AlignVCenter);

    summaryBadge_->setObjectName(QStringLiteral("summaryBadge"));
    summaryBadge_->setAccessibleName(QLatin1String(Rules::kSummaryBadgeLabel));
    // Without this attribute a plain QWidget does not paint the style-sheet background that
    // applyAccent sets.
    summaryBadge_->setAttribute(Qt::WA_StyledBackground);
    auto* badgeRow = new QHBoxLayout(summaryBadge_);
    badgeRow->setContentsMargins(6, 2, 6, 2);
    badgeRow->setSpacing(3);
    auto* badgeSymbol = namedLabel("symbol");
    auto* badgeText = namedLabel("text");
    badgeText->setText(QLatin1String(Rules::kSummaryBadge));
    badgeText->setFont(brandCaption());
    badgeRow->addWidget(badgeSymbol);
    badgeRow->addWidget(badgeText);
    status->addWidget(summaryBadge_, 0, Qt::AlignVCenter);

    voiceDot_->setText(QString::fromUtf8(Rules::kVoiceDot));
    voiceDot_->setFont(brandCaption());
    voiceDot_->setForegroundRole(QPalette::PlaceholderText);
    status->addWidget(voiceDot_, 0, Qt::AlignVCenter);
    voiceName_->setFont(brandCaption());
    voiceName_->setForegroundRole(QPalette::PlaceholderText);
    status->addWidget(voiceName_, 0, Qt::AlignVCenter);
    voicePicker_->setObjectName(QStringLiteral("voicePicker"));
    voicePicker_->setFocusPolicy(Qt::NoFocus);
    voicePicker_->setToolTip(QLatin1String(Rules::kVoiceHelp));
    voicePicker_->setFont(brandCaption());
    voicePicker_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    status->addWidget(voicePicker_, 0, Qt::AlignVCenter);
    // Ignores -1 and out-of-range indices. The id is copied before renderVoice, because
    // renderVoice may replace shownVoices_ and leave a reference dangling. renderVoice puts the
    // picker back on the model's current voice until a snapshot brings the new one.
    connect(voicePicker_, &platform::ui::MenuPicker::entryChosen, this, [this](int index) {
        if (index < 0 || index >= static_cast<int>(shownVoices_.size())) return;
        const std::string id = shownVoices_[static_cast<std::size_t>(index)].id;
        // Nothing changes here: the next snapshot brings the new voice.
        renderVoice();
        if (actions_.setVoice) actions_.setVoice(id);
    });

    cloudBadge_->setObjectName(QStringLiteral("cloudBadge"));
    cloudBadge_->setFocusPolicy(Qt::NoFocus);
    cloudBadge_->setCursor(Qt::PointingHandCursor);
    cloudBadge_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    QFont semibold = brandCaption();
    semibold.setWeight(QFont::DemiBold);
    cloudBadge_->setFont(semibold);
    // Fixed orange, independent of the theme accent: 18% fill, 45% border, padding 2 by 7, radius
    // 9.
    cloudBadge_->setStyleSheet(capsuleStyle("QToolButton", kOrange.opacity(0.18), kOrange.opacity(0.45), kOrange, 7, 2, 9));
    status->addWidget(cloudBadge_, 0, Qt::AlignVCenter);
    connect(cloudBadge_, &QToolButton::clicked, this, [this] {
        // Information only: the answer changes nothing.
        (void)presentCloudReadAloudConsent(model_.activeEngine.get(), /*infoOnly=*/true, deps_.alerts);
    });

    switchedNote_->setFont(brandCaption());
    switchedNote_->setForegroundRole(QPalette::PlaceholderText);
    status->addWidget(switchedNote_, 0, Qt::AlignVCenter);
    header->addLayout(status);
    header->addStretch(1);
    counter_->setFont(brandCaption());
    counter_->setForegroundRole(QPalette::PlaceholderText);
    header->addWidget(counter_, 0, Qt::AlignVCenter);
    column->addLayout(header);

    // 3. The sentence, from its top.
    sentence_->setObjectName(QStringLiteral("sentence"));
    sentence_->setFrameShape(QFrame::NoFrame);
    sentence_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Scroll bars are off and the height stays between 60 and 90, so a long sentence is clipped
    // rather than scrolled. The text is anchored to the top so its start stays visible.
    sentence_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    sentence_->setWidgetResizable(true);
    sentence_->setFocusPolicy(Qt::NoFocus);
    sentence_->setMinimumHeight(60);
    sentence_->setMaximumHeight(90);
    sentenceText_->setFont(platform::ui::systemFont(15, QFont::Normal));
    sentenceText_->setWordWrap(true);
    sentenceText_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    sentence_->setWidget(sentenceText_);
    // Both the viewport and the label are left unfilled so the painted card shows through.
    sentence_->viewport()->setAutoFillBackground(false);
    sentenceText_->setAutoFillBackground(false);
    column->addWidget(sentence_);

    // 4. The marks strip.
    marks_->setObjectName(QStringLiteral("marks"));
    marks_->setAccessibleName(QLatin1String(Rules::kMarksLabel));
    marks_->setFrameShape(QFrame::NoFrame);
    marks_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    marks_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    marks_->setWidgetResizable(true);
    marks_->setFocusPolicy(Qt::NoFocus);
    marks_->setFixedHeight(26);
    auto* marksLayout = new QHBoxLayout(marksRow_);
    marksLayout->setContentsMargins(0, 1, 0, 1);
    marksLayout->setSpacing(6);
    // The stretch is added first, and renderMarks inserts chips at positions 0, 1, … ahead of it.
    // This keeps chips left-aligned with the stretch last.
    marksLayout->addStretch(1);
    marks_->setWidget(marksRow_);
    marks_->viewport()->setAutoFillBackground(false);
    marksRow_->setAutoFillBackground(false);
    column->addWidget(marks_);

    // 5. Transport.
    auto* transport = new QHBoxLayout;
    transport->setSpacing(8);
    // Builds one button per entry of the unpaused layout. renderTransport later pairs
    // transport_[i] with entry i of whichever layout applies, so both layouts must have the same
    // count and order.
    for (const auto& b : Rules::transport(false)) {
        auto* button = new QToolButton;
        button->setObjectName(QLatin1String(b.objectName));
        button->setAutoRaise(true);
        button->setFocusPolicy(Qt::NoFocus);
        // The button is the 24 by 20 icon plus 8 by 6 of hover padding.
        button->setFixedSize(24 + 8, 20 + 6);
        button->setIconSize({24, 20});
        button->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"
                                             "QToolButton:hover { background: rgba(255,255,255,24); border-radius: 5px; }"));
        const auto action = b.action;
        // action is a pointer to a member of ReadAloudHUDActions, resolved against actions_ on
        // each click. call skips empty callbacks.
        connect(button, &QToolButton::clicked, this, [this, action] { call(actions_.*action); });
        transport->addWidget(button);
        transport_.push_back(button);
    }
    transport->addStretch(1);
    column->addLayout(transport);

    // 6. Rate.
    auto* rate = new QHBoxLayout;
    rate->setSpacing(8);
    rate->addWidget(slow_, 0, Qt::AlignVCenter);
    rateSlider_->setObjectName(QStringLiteral("rateSlider"));
    rateSlider_->setAccessibleName(QLatin1String(Rules::kSpeechRateLabel));
    rateSlider_->setFocusPolicy(Qt::NoFocus);
    rateSlider_->slider()->setFocusPolicy(Qt::NoFocus);
    rate->addWidget(rateSlider_, 1);
    rate->addWidget(fast_, 0, Qt::AlignVCenter);
    rateLabel_->setFont(brandCaption());
    rateLabel_->setForegroundRole(QPalette::PlaceholderText);
    rateLabel_->setFixedWidth(44);
    rateLabel_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    rate->addWidget(rateLabel_, 0, Qt::AlignVCenter);
    column->addLayout(rate);
    column->addStretch(1);
    connect(rateSlider_, &platform::ui::FloatSlider::valueEdited, this, [this](double v) {
        // While dragging, only slider_ is updated; the rate goes out through actions_.setRate,
        // which slider_ is handed on release.
        slider_.drag(static_cast<float>(v));
        renderRate();
    });
    connect(rateSlider_->slider(), &QSlider::sliderReleased, this, [this] { slider_.release(actions_.setRate); });

    // The close button, in the card's top-left corner above everything else
    // (X11 draws no title bar for the panel).
    close_->setObjectName(QStringLiteral("closeButton"));
    close_->setText(QStringLiteral("\u00D7"));
    close_->setAccessibleName(QStringLiteral("Close"));
    close_->setFocusPolicy(Qt::NoFocus);
    close_->setAutoRaise(true);
    close_->setCursor(Qt::ArrowCursor);
    close_->setFixedSize(kCloseSize, kCloseSize);
    close_->setStyleSheet(QStringLiteral(
        "QToolButton { color: rgba(255,255,255,150); background: rgba(255,255,255,28); border: none;"
        " border-radius: 9px; font-size: 14px; padding: 0; }"
        "QToolButton:hover { color: white; background: rgba(255,255,255,60); }"));
    // Closing is left to the owner; the widget itself does nothing without onClose_.
    connect(close_, &QToolButton::clicked, this, [this] {
        if (onClose_) onClose_();
    });

    // Follow the model: the whole snapshot once it is stored, and the rate as it changes.
    subscriptions_ += model_.applied.subscribe([this](const int&) { render(); });
    subscriptions_ += model_.rate.subscribe([this](const float& v) {
        // slider_ decides whether a model rate change should move the slider, for example not
        // while the user drags it.
        if (slider_.modelRateChanged(v)) renderRate();
    });
    subscriptions_ += preferences.selectedTheme.subscribe(
        [this](const Theme& theme) { applyAccent(parlowen::palette(theme).accent); });
    // Initial render, so the widget is complete before any snapshot arrives.
    render();
}

ReadAloudHUDContent::~ReadAloudHUDContent() = default;

std::vector<SpeechMarkChip*> ReadAloudHUDContent::markChips() const {
    // Only direct children of marksRow_ are chips, because renderMarks parents every chip to
    // marksRow_.
    const auto found = marksRow_->findChildren<SpeechMarkChip*>(QString(), Qt::FindDirectChildrenOnly);
    return {found.begin(), found.end()};
}

// Re-tints everything that carries the accent, including the palette, badge, rate symbols and
// picker text.
void ReadAloudHUDContent::applyAccent(const Color& accent) {
    accent_ = accent;
    platform::ui::ThemeScope::apply(this, nightCardPalette(accent));
    const int side = captionSide();
    // Relies on the 'symbol' and 'text' labels created in the constructor; renaming either would
    // make these lookups null.
    auto* badgeSymbol = summaryBadge_->findChild<QLabel*>(QStringLiteral("symbol"));
    badgeSymbol->setPixmap(symbol(Rules::kSummaryBadgeSymbol, {side, side}, accent, devicePixelRatioF()));
    auto* badgeText = summaryBadge_->findChild<QLabel*>(QStringLiteral("text"));
    QPalette ink = badgeText->palette();
    ink.setColor(QPalette::WindowText, toQColor(accent));
    badgeText->setPalette(ink);
    summaryBadge_->setStyleSheet(QStringLiteral("#summaryBadge { background: %1; border-radius: 9px; }")
                                     .arg(rgba(accent.opacity(0.15))));
    cloudBadge_->setIcon(QIcon(symbol(Rules::kCloudBadgeSymbol, {side, side}, kOrange, devicePixelRatioF())));
    cloudBadge_->setIconSize({side, side});
    // Rate symbols are sized from the caption2 font, independent of captionSide.
    const int rateSide = QFontMetrics(platform::ui::systemFont(platform::ui::TextStyle::caption2)).height();
    const Color secondary = Color::white().opacity(0.55);
    slow_->setPixmap(symbol(Rules::kSlowSymbol, {rateSide, rateSide}, secondary, devicePixelRatioF()));
    fast_->setPixmap(symbol(Rules::kFastSymbol, {rateSide, rateSide}, secondary, devicePixelRatioF()));
    voicePicker_->setStyleSheet(QStringLiteral("QComboBox { color: %1; }").arg(rgba(accent)));
    // A new accent rebuilds the chips in it.
    shownMarks_.clear();
    shownChip_.reset();
    render();
}

void ReadAloudHUDContent::render() {
    const Mode mode = model_.mode.get();
    // Opacity and accessible name both follow the current mode.
    static_cast<QGraphicsOpacityEffect*>(mascot_->graphicsEffect())->setOpacity(Rules::mascotOpacity(mode));
    mascot_->setAccessibleName(q(Rules::mascotLabel(mode)));

    renderChip();
    renderStatus();

    // A missing counter text hides the counter altogether.
    const auto counter = Rules::counterText(model_.sentenceIndex.get(), model_.totalSentences.get());
    counter_->setVisible(counter.has_value());
    counter_->setText(counter ? q(*counter) : QString());

    sentenceText_->setText(q(Rules::sentenceText(model_.currentText.get())));
    renderMarks();
    renderTransport();
    renderRate();
    update();
}

// A chip is shown only when a chipView factory was supplied. The view is rebuilt when the chip
// changes, or when a chip is present but the factory returned nothing last time, so a failed build
// is retried. The host is hidden whenever there is no view.
void ReadAloudHUDContent::renderChip() {
    const auto chip = deps_.chipView ? model_.chip.get() : std::nullopt;
    if (chip != shownChip_ || (chip && !chipView_)) {
        delete chipView_;
        chipView_ = nullptr;
        if (chip) {
            chipView_ = deps_.chipView(*chip, toQColor(accent_), actions_.openQuonReport, chipHost_);
            if (chipView_) chipHost_->layout()->addWidget(chipView_);
        }
        shownChip_ = chip;
    }
    chipHost_->setVisible(chipView_ != nullptr);
}

void ReadAloudHUDContent::renderStatus() {
    const Mode mode = model_.mode.get();
    const auto status =
        Rules::status(mode, model_.kokoroInitializing.get(), model_.kokoroDownloadFraction.get());
    progress_->setVisible(status.progress);
    // A known percentage switches the bar from busy to determinate 0 to 100.
    if (status.percent) {
        progress_->setRange(0, 100);
        progress_->setValue(*status.percent);
    } else {
        progress_->setRange(0, 0);  // busy, with no measure
    }
    statusText_->setText(q(status.text));
    QPalette ink = statusText_->palette();
    // Accented status text uses a version of the accent readable on the night background; other
    // status text uses white at 55%.
    ink.setColor(QPalette::WindowText, status.accent ? toQColor(platform::ui::readableOn(accent_, {brandNight()}))
                                                     : toQColor(Color::white().opacity(0.55)));
    statusText_->setPalette(ink);

    const auto extras =
        Rules::statusExtras(mode, model_.isSummary.get(), model_.voiceName.get(), model_.availableVoices.get(),
                            model_.activeEngine.get(), model_.downgradedFromEngine.get());
    summaryBadge_->setVisible(extras.summaryBadge);
    voiceDot_->setVisible(extras.voicePart);
    // The voice name label and the picker are alternatives: the label shows only when voicePart is
    // set and no menu is offered.
    voiceName_->setVisible(extras.voicePart && !extras.voiceMenu);
    voicePicker_->setVisible(extras.voiceMenu);
    renderVoice();
    cloudBadge_->setVisible(extras.cloudBadge.has_value());
    if (extras.cloudBadge) {
        cloudBadge_->setText(q(*extras.cloudBadge));
        cloudBadge_->setToolTip(q(Rules::cloudBadgeHelp(*extras.cloudBadge)));
        cloudBadge_->setAccessibleName(q(Rules::cloudBadgeAccessibilityLabel(*extras.cloudBadge)));
    }
    switchedNote_->setVisible(extras.switchedNote.has_value());
    if (extras.switchedNote) {
        switchedNote_->setText(q(*extras.switchedNote));
        // Dereferences downgradedFromEngine, so a switched note relies on that engine being set.
        switchedNote_->setToolTip(q(Rules::switchedNoteHelp(Rules::engineName(*model_.downgradedFromEngine.get()))));
    }
}

// The picker's items are rebuilt only when the voice list changes, so an unchanged list keeps its
// entries. The selection is found by id; if nothing matches, the entry is cleared and the
// placeholder shows the stored name. When ids repeat, the last match wins.
void ReadAloudHUDContent::renderVoice() {
    const std::string name = model_.voiceName.get();
    const auto voices = model_.availableVoices.get();
    voiceName_->setText(q(name));
    voicePicker_->setAccessibleName(q(Rules::voiceAccessibilityLabel(name)));
    // Shown while no entry is the selection (a stored voice that is not installed).
    voicePicker_->setPlaceholderText(q(name));
    if (voices != shownVoices_) {
        std::vector<platform::ui::MenuPicker::Item> items;
        for (const auto& v : voices) items.push_back({q(v.displayName)});
        voicePicker_->setItems(items);
        shownVoices_ = voices;
    }
    const auto selected = Rules::voiceSelection(model_.voiceIdentifier.get(), voices);
    std::optional<int> index;
    for (std::size_t i = 0; selected && i < voices.size(); ++i)
        if (voices[i].id == *selected) index = static_cast<int>(i);
    voicePicker_->setCurrentEntry(index);
}

void ReadAloudHUDContent::renderMarks() {
    const auto marks = model_.currentMarks.get();
    marks_->setVisible(!marks.empty());
    // Rebuilds only when the marks differ or the chip count no longer matches. The count check
    // catches chips that have disappeared from the row.
    if (marks == shownMarks_ && markChips().size() == marks.size()) return;
    // Old chips are deleted outright, which also removes them from the layout.
    for (auto* chip : markChips()) delete chip;
    auto* layout = static_cast<QHBoxLayout*>(marksRow_->layout());
    int at = 0;
    for (const auto& mark : marks)
        layout->insertWidget(at++, new SpeechMarkChip(mark, accent_, deps_.pasteboard, deps_.main, marksRow_));
    shownMarks_ = marks;
}

void ReadAloudHUDContent::renderTransport() {
    // Paused mode selects the other button set, such as resume in place of pause, for the same
    // buttons.
    const auto buttons = Rules::transport(model_.mode.get() == Mode::paused);
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        auto* button = transport_[i];
        button->setIcon(QIcon(symbol(buttons[i].symbol, {24, 20}, accent_, devicePixelRatioF())));
        // The symbol name is stored as a property so the button's current symbol can be read back
        // from the widget.
        button->setProperty("symbol", QLatin1String(buttons[i].symbol));
        button->setToolTip(QString::fromUtf8(buttons[i].help));
        button->setAccessibleName(QString::fromUtf8(buttons[i].label));
    }
}

void ReadAloudHUDContent::renderRate() {
    // Shows slider_'s value, not the model's: during a drag this is the dragged rate.
    rateSlider_->setValue(slider_.value());
    const auto engine = model_.activeEngine.get();
    rateSlider_->setAccessibleDescription(q(Rules::rateAccessibilityValue(slider_.value(), engine)));
    rateLabel_->setText(q(Rules::rateText(slider_.value(), engine)));
}

void ReadAloudHUDContent::call(const std::function<void()>& action) const {
    if (action) action();
}

// Returns false for any key other than Left, Right or Space, so keyPressEvent hands it on to
// QWidget. deps_.shiftHeld, when set, replaces the live keyboard query.
bool ReadAloudHUDContent::handleKey(int qtKey, bool shiftInEvent) {
    std::optional<Rules::Key> key;
    if (qtKey == Qt::Key_Left) key = Rules::Key::left;
    else if (qtKey == Qt::Key_Right) key = Rules::Key::right;
    else if (qtKey == Qt::Key_Space) key = Rules::Key::space;
    if (!key) return false;
    // Shift as the keyboard holds it now, so a Shift pressed just after the
    // arrow counts. A Shift the event was pressed with counts too: when the
    // program is slow to handle the key, a quick Shift+Right has been let go
    // by then, and must not act as Right alone.
    const bool shiftNow = deps_.shiftHeld ? deps_.shiftHeld()
                                          : (QGuiApplication::queryKeyboardModifiers() & Qt::ShiftModifier) != 0;
    // keyAction picks the member, for example a sentence versus a paragraph skip for an arrow
    // depending on Shift, and call runs it if set.
    call(actions_.*Rules::keyAction(*key, shiftInEvent || shiftNow));
    return true;
}

void ReadAloudHUDContent::keyPressEvent(QKeyEvent* event) {
    if (handleKey(event->key(), event->modifiers().testFlag(Qt::ShiftModifier))) event->accept();
    else QWidget::keyPressEvent(event);
}

void ReadAloudHUDContent::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The slider starts from the model's current rate each time the panel appears.
    slider_.appear(model_.rate.get());
    renderRate();
    placeCloseButton();
}

void ReadAloudHUDContent::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeCloseButton();
}

void ReadAloudHUDContent::placeCloseButton() {
    // Fixed at 11,11, inside the card corner. raise keeps it above the layout's widgets, which are
    // created and added after it.
    close_->move(kOuterInset + 7, kOuterInset + 7);
    close_->raise();
}

void ReadAloudHUDContent::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // The card is painted inset by kOuterInset on every side, which leaves the transparent margin.
    paintNightCard(p, QRectF(rect()).adjusted(kOuterInset, kOuterInset, -kOuterInset, -kOuterInset), accent_);
}

void ReadAloudHUDContent::mousePressEvent(QMouseEvent* event) {
    // The widget takes focus on press (its policy is ClickFocus), so the arrow and space keys
    // reach keyPressEvent afterwards.
    setFocus(Qt::MouseFocusReason);
    drag_.press(this, event);
}

// Moves and the release go to drag_, which received the press above.
void ReadAloudHUDContent::mouseMoveEvent(QMouseEvent* event) { drag_.move(this, event); }

void ReadAloudHUDContent::mouseReleaseEvent(QMouseEvent*) { drag_.release(); }

}  // namespace parlowen
