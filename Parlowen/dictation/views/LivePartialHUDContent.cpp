/*
 * Builds the live-transcript card and keeps it in step with the model. CountdownChip paints a
 * rounded chip whose colours and text come from LivePartialHUDModel's countdown helpers.
 * LivePartialHUDContent lays out the mascot beside a column of header, level meter, throttle
 * notice and transcript. The constructor subscribes one sink per model field: each sink copies the
 * new value into shown_ and calls the matching show function, which reads only shown_. Theme
 * changes go through applyAccent, which re-runs showCountdown and showPicker so both pick up the
 * new accent_. Mouse presses, moves and releases are handed to drag_.
 */
#include "Parlowen/dictation/views/LivePartialHUDContent.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "Parlowen/services/look/BrandColors.h"
#include "Parlowen/services/look/BrandFonts.h"
#include "Parlowen/services/look/BrandViews.h"
#include "Parlowen/services/look/MascotArtwork.h"
#include "Parlowen/dictation/views/DictationSymbols.h"
#include "Parlowen/dictation/views/MicSelectorButton.h"
#include "Parlowen/services/settings/PreferencesStore.h"
#include "Parlowen/services/look/ThemePalette.h"
#include "platform/ui/Contrast.h"
#include "Parlowen/services/views/WaveformBarView.h"
#include "platform/ui/FloatingPanel.h"
#include "platform/ui/Fonts.h"
#include "platform/ui/ReduceMotion.h"
#include "platform/ui/ThemeScope.h"

namespace parlowen {
namespace {

using platform::ui::Color;
using platform::ui::toQColor;

// Card geometry in pixels: kOuterInset is the transparent margin around the painted card, kMascot
// the mascot's square side and kCloseSize the close button's square side; kOuterInset + kPadding
// (18) is the margin passed to mascotRow.
constexpr int kOuterInset = 4;
constexpr int kPadding = 14;
constexpr int kMascot = 110;
constexpr int kCloseSize = 18;

// Returns an unparented label whose object name lets tests find it by name. Plain-text format
// makes transcript or device strings containing markup-like characters show literally instead of
// being parsed as rich text.
QLabel* hudLabel(const char* name) {
    auto* label = new QLabel;
    label->setObjectName(QLatin1String(name));
    label->setTextFormat(Qt::PlainText);
    return label;
}

}  // namespace

// ---- CountdownChip ---------------------------------------------------------------

CountdownChip::CountdownChip(QWidget* parent) : QWidget(parent), symbol_(hudLabel("symbol")), text_(hudLabel("text")) {
    // The translucent background leaves everything outside the rounded path drawn in paintEvent
    // transparent, so the chip's corners show the card behind it.
    setObjectName(QStringLiteral("countdown"));
    setAttribute(Qt::WA_TranslucentBackground);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(6, 2, 6, 2);
    row->setSpacing(4);
    row->addWidget(symbol_, 0, Qt::AlignVCenter);
    row->addWidget(text_, 0, Qt::AlignVCenter);
    // Digits of the system font are of equal width, so "9s" and "10s" do not jitter.
    text_->setFont(brandCaption());
}

// The model picks the colours from the seconds left. In the tests, 42 and 16 give the accent at
// 0.15 opacity with a secondary foreground, 15 gives orange at 0.85 and 5 gives red at 0.85. The
// text reads as "42s", and the accessible name is the spoken form.
void CountdownChip::setState(int seconds, const Color& accent) {
    seconds_ = seconds;
    accent_ = accent;
    colors_ = LivePartialHUDModel::countdownChipColors(seconds, accent);
    text_->setText(QString::fromStdString(LivePartialHUDModel::countdownText(seconds)));
    setAccessibleName(QString::fromStdString(LivePartialHUDModel::countdownAccessibilityLabel(seconds)));
    restyle();
}

// Recomputes the text colour and the timer symbol from colors_, so it must run after colors_ is
// set.
void CountdownChip::restyle() {
    // A secondary foreground is taken from the widget's palette so it follows the card theme;
    // otherwise the model's fixed colour is used (white in the tests' orange and red cases).
    const QColor foreground =
        colors_.secondaryForeground ? palette().color(QPalette::PlaceholderText) : toQColor(colors_.foreground);
    QPalette pal = text_->palette();
    pal.setColor(QPalette::WindowText, foreground);
    text_->setPalette(pal);
    // The symbol's side is the caption line height minus 2, so it sits within the text's line; the
    // pixmap is rendered at the device pixel ratio to stay sharp.
    const int side = QFontMetrics(brandCaption()).height() - 2;
    symbol_->setPixmap(dictationSymbol("timer", side, foreground, devicePixelRatioF()));
    symbol_->setFixedSize(side, side);
    update();
}

// The base class runs first so the palette is already updated. Only a palette-derived foreground
// depends on the palette, so fixed-colour states skip the restyle.
void CountdownChip::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange && colors_.secondaryForeground) restyle();
}

// Fills the whole widget with a rounded rect of radius 8 in the chip's background colour; the
// symbol and text labels draw on top.
void CountdownChip::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 8, 8);
    p.fillPath(path, toQColor(colors_.background));
}

// ---- LivePartialHUDContent ----------------------------------------------------------

LivePartialHUDContent::LivePartialHUDContent(LivePartialHUDModel& model, PreferencesStore& preferences,
                                             SelectionCallback onSelectInputDevice,
                                             platform::ui::ReduceMotion& reduceMotion, std::function<void()> onClose,
                                             QWidget* parent)
    : QWidget(parent),
      model_(model),
      onSelectInputDevice_(std::move(onSelectInputDevice)),
      onClose_(std::move(onClose)),
      accent_(parlowen::palette(preferences.selectedTheme.get()).accent),
      mascot_(hudLabel("mascot")),
      close_(new QToolButton(this)),
      title_(hudLabel("title")),
      picker_(nullptr),
      countdown_(new CountdownChip),
      count_(hudLabel("characterCount")),
      meter_(new WaveformBarView(model.amplitudes.toVector(), accent_.opacity(0.85), 2, 2)),
      notice_(new QWidget),
      noticeSymbol_(hudLabel("noticeSymbol")),
      noticeText_(hudLabel("noticeText")),
      scroll_(new QScrollArea),
      transcript_(hudLabel("transcriptText")) {
    // The translucent background keeps the kOuterInset margin around the card transparent; only
    // paintEvent's night card is opaque.
    setObjectName(QStringLiteral("livePartialHUDContent"));
    setAttribute(Qt::WA_TranslucentBackground);

    // The column added after the mascot gets stretch 1, so it takes all the width the mascot does
    // not use.
    auto* row = platform::ui::mascotRow(this, mascot_, kMascot, kOuterInset + kPadding);
    mascot_->setPixmap(mascotPixmap(QuonKind::listening, {kMascot, kMascot}, devicePixelRatioF()));
    mascot_->setAccessibleName(QStringLiteral("Quon is listening"));
    row->addWidget(mascot_, 0, Qt::AlignTop);

    auto* column = new QVBoxLayout;
    column->setSpacing(8);
    row->addLayout(column, 1);

    // a. Header.
    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    title_->setText(QStringLiteral("listening\u2026"));
    title_->setFont(brandCallout());
    header->addWidget(title_, 0, Qt::AlignVCenter);
    // The picker starts with empty fields; its real devices, name and accent reach it only through
    // showPicker.
    picker_ = new MicSelectorButton(MicSelectorButton::Fields{});
    header->addWidget(picker_, 0, Qt::AlignVCenter);
    // The stretch pushes the countdown chip and character count to the right end of the header.
    header->addStretch(1);
    header->addWidget(countdown_, 0, Qt::AlignVCenter);
    count_->setFont(brandCaption());
    count_->setForegroundRole(QPalette::PlaceholderText);
    header->addWidget(count_, 0, Qt::AlignVCenter);
    column->addLayout(header);

    // b. Level meter.
    meter_->setObjectName(QStringLiteral("meter"));
    // The meter has a fixed height of 22 and fills the width. When Reduce Motion hides it, the
    // layout closes the gap, so the notice and transcript move up.
    meter_->setFixedHeight(22);
    meter_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    column->addWidget(meter_);

    // c. Throttle notice.
    notice_->setObjectName(QStringLiteral("notice"));
    // Zero margins align the notice with the column edge; the symbol is top-aligned so it stays
    // beside the first line when the text wraps.
    auto* noticeRow = new QHBoxLayout(notice_);
    noticeRow->setContentsMargins(0, 0, 0, 0);
    noticeRow->setSpacing(6);
    noticeRow->addWidget(noticeSymbol_, 0, Qt::AlignTop);
    noticeText_->setFont(platform::ui::systemFont(11));
    noticeText_->setForegroundRole(QPalette::PlaceholderText);
    noticeText_->setWordWrap(true);
    // Expanding width with a Minimum vertical policy lets the wrapped notice grow taller instead
    // of clipping.
    noticeText_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    noticeRow->addWidget(noticeText_, 1);
    column->addWidget(notice_);

    // d. Transcript, newest text in view.
    scroll_->setObjectName(QStringLiteral("transcript"));
    scroll_->setFrameShape(QFrame::NoFrame);
    // Both scroll bars are off, so the transcript's position is set only by scrollToNewest and
    // never by the user.
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A resizable widget keeps the label as wide as the viewport, so word wrap breaks at the
    // visible width and overflow goes only downward.
    scroll_->setWidgetResizable(true);
    // No focus, so the panel never takes the keyboard from the application being dictated into.
    scroll_->setFocusPolicy(Qt::NoFocus);
    transcript_->setFont(platform::ui::systemFont(15, QFont::Normal));
    transcript_->setWordWrap(true);
    transcript_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    scroll_->setWidget(transcript_);
    // On the card, not on a field of its own.
    scroll_->viewport()->setAutoFillBackground(false);
    transcript_->setAutoFillBackground(false);
    column->addWidget(scroll_, 1);
    // rangeChanged arrives after layout has resized the label for new text, when the new maximum
    // is known; scrolling straight after setText would use the old range.
    connect(scroll_->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] { scrollToNewest(); });

    // The close button, in the card's top-left corner above everything else.
    close_->setObjectName(QStringLiteral("closeButton"));
    close_->setText(QStringLiteral("\u00D7"));
    close_->setAccessibleName(QStringLiteral("Close"));
    close_->setFocusPolicy(Qt::NoFocus);
    close_->setAutoRaise(true);
    close_->setCursor(Qt::ArrowCursor);
    // The button is not in any layout, so its geometry is set by hand: 7 px inside the card's
    // top-left corner, 18 x 18.
    close_->setGeometry(kOuterInset + 7, kOuterInset + 7, kCloseSize, kCloseSize);
    // A border-radius of 9 is half of kCloseSize, which makes the button a circle.
    close_->setStyleSheet(QStringLiteral(
        "QToolButton { color: rgba(255,255,255,150); background: rgba(255,255,255,28); border: none;"
        " border-radius: 9px; font-size: 14px; padding: 0; }"
        "QToolButton:hover { color: white; background: rgba(255,255,255,60); }"));
    // onClose_ may be empty, so it is checked before each call.
    connect(close_, &QToolButton::clicked, this, [this] {
        if (onClose_) onClose_();
    });
    close_->raise();

    // Follow the model. Each sink gets the new value before the model holds it.
    subscriptions_ += model_.text.subscribe([this](const std::string& v) {
        // showText reads shown_.text and never model_.text, which still holds the previous value
        // while this sink runs.
        shown_.text = v;
        showText();
    });
    subscriptions_ += model_.throttleNotice.subscribe([this](const std::optional<std::string>& v) {
        shown_.notice = v;
        showNotice();
    });
    subscriptions_ += model_.sessionRemainingSeconds.subscribe([this](const std::optional<int>& v) {
        shown_.remaining = v;
        showCountdown();
    });
    // Each of the four device fields re-sends the whole Shown picture to the picker, so updating
    // one field keeps the last values of the others.
    subscriptions_ += model_.currentInputDeviceUID.subscribe([this](const std::optional<std::string>& v) {
        shown_.deviceUID = v;
        showPicker();
    });
    subscriptions_ += model_.currentInputDeviceName.subscribe([this](const std::string& v) {
        shown_.deviceName = v;
        showPicker();
    });
    subscriptions_ += model_.currentInputIsBluetooth.subscribe([this](const bool& v) {
        shown_.bluetooth = v;
        showPicker();
    });
    subscriptions_ += model_.availableInputDevices.subscribe([this](const std::vector<AudioDeviceCatalog::Device>& v) {
        shown_.devices = v;
        showPicker();
    });
    subscriptions_ += model_.amplitudes.subscribe(
        [this](const AmplitudeRing::Levels& levels) { meter_->setSamples({levels.begin(), levels.end()}); });
    // Reduce Motion removes the moving meter altogether instead of freezing it.
    subscriptions_ += reduceMotion.stream().subscribe([this](const bool& on) { meter_->setVisible(!on); });
    subscriptions_ += preferences.selectedTheme.subscribe(
        [this](const Theme& theme) { applyAccent(parlowen::palette(theme).accent); });
}

LivePartialHUDContent::~LivePartialHUDContent() = default;

// accent_ is set first because showCountdown, showPicker and paintEvent all read it.
void LivePartialHUDContent::applyAccent(const Color& accent) {
    accent_ = accent;
    platform::ui::ThemeScope::apply(this, nightCardPalette(accent));
    QPalette titlePalette = title_->palette();
    // The title keeps the accent's hue, lightened until it reads on the night card.
    titlePalette.setColor(QPalette::WindowText, toQColor(platform::ui::readableOn(accent, {brandNight()})));
    title_->setPalette(titlePalette);
    // Same 0.85 opacity as the meter gets in the constructor, so a theme change looks like a fresh
    // start.
    meter_->setAccent(accent.opacity(0.85));
    // Sized like the notice text's 11-point line minus 2, matching how the chip sizes its timer
    // symbol.
    const int side = QFontMetrics(platform::ui::systemFont(11)).height() - 2;
    noticeSymbol_->setPixmap(dictationSymbol("info.circle.fill", side, toQColor(accent), devicePixelRatioF()));
    noticeSymbol_->setFixedSize(side, side);
    // The chip and picker carry accent_ in their state, so they are re-sent; update() repaints the
    // card border with the new accent.
    showCountdown();
    showPicker();
    update();
}

void LivePartialHUDContent::showText() {
    // In the tests, empty text shows as an ellipsis with the name "Transcript will appear here",
    // and "hello world!" shows as-is with the name "Transcript: hello world!".
    const QString shown = QString::fromStdString(LivePartialHUDModel::transcriptText(shown_.text));
    transcript_->setText(shown);
    const QString label = QString::fromStdString(LivePartialHUDModel::transcriptAccessibilityLabel(shown_.text));
    // Qt has no "updates frequently" trait: the name follows the text.
    transcript_->setAccessibleName(label);
    scroll_->setAccessibleName(label);
    // The character count is hidden while the text is empty; "hello world!" gives "12 chars".
    count_->setVisible(!shown_.text.empty());
    if (!shown_.text.empty())
        count_->setText(QString::fromStdString(LivePartialHUDModel::characterCountText(shown_.text)));
}

// The notice is visible only while a message exists; the text is cleared when it goes away, so an
// old message never flashes on the next show.
void LivePartialHUDContent::showNotice() {
    notice_->setVisible(shown_.notice.has_value());
    noticeText_->setText(shown_.notice ? QString::fromStdString(*shown_.notice) : QString());
}

// With no remaining time the chip is only hidden; it keeps its last state until the next value
// arrives.
void LivePartialHUDContent::showCountdown() {
    countdown_->setVisible(shown_.remaining.has_value());
    if (shown_.remaining) countdown_->setState(*shown_.remaining, accent_);
}

// The picker's fields are rebuilt whole on every call. A choice goes through
// model_.selectInputDevice with the outer callback; in the tests, the chosen UID is stored at
// once, while the shown name changes only at the next show.
void LivePartialHUDContent::showPicker() {
    picker_->setFields({
        .currentDeviceUID = shown_.deviceUID,
        .currentDeviceName = shown_.deviceName,
        .currentIsBluetooth = shown_.bluetooth,
        .availableDevices = shown_.devices,
        .accent = accent_,
        .onSelect =
            [this](const std::optional<std::string>& uid) { model_.selectInputDevice(uid, onSelectInputDevice_); },
        .style = MicSelectorStyle::chip,
    });
}

// Jumping to the maximum keeps the bottom of the label, and so the newest words, in view.
void LivePartialHUDContent::scrollToNewest() {
    auto* bar = scroll_->verticalScrollBar();
    bar->setValue(bar->maximum());
}

void LivePartialHUDContent::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // The card is drawn inset by 4 on each side: at 540 x 200 it spans (4, 4) with size 532 x 192.
    paintNightCard(p, QRectF(rect()).adjusted(kOuterInset, kOuterInset, -kOuterInset, -kOuterInset), accent_);
}

// Presses reach here only when no child takes them, so dragging the card's background moves the
// window; drag_ expects press, move, release in that order.
void LivePartialHUDContent::mousePressEvent(QMouseEvent* event) {
    drag_.press(this, event);
}

void LivePartialHUDContent::mouseMoveEvent(QMouseEvent* event) { drag_.move(this, event); }

void LivePartialHUDContent::mouseReleaseEvent(QMouseEvent*) { drag_.release(); }

}  // namespace parlowen
