/*
 * Builds the Kokoro voice list widget: a title row, a fixed-height scrolling frame with one
 * KokoroVoiceRow per catalogue voice and dividers between rows, and a footer. Each row's tap area
 * writes its voice id into the shared Selection. Its preview button writes the id and then calls
 * the preview callback. Rows never mark themselves: the picker subscribes to Selection changes,
 * and show checks the row whose id matches, falling back to the default voice id when nothing is
 * stored.
 */
#include "Parlowen/kokoro/views/KokoroVoicePicker.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "Parlowen/kokoro/KokoroVoiceCatalog.h"
#include "platform/ui/Fonts.h"
#include "platform/ui/IconRegistry.h"
#include "platform/ui/Palette.h"
#include "platform/ui/Surfaces.h"
#include "platform/ui/SymbolLabel.h"
#include "platform/ui/ThemeScope.h"

namespace parlowen {

using namespace platform::ui;

namespace {

// Converts by explicit byte length, so the view need not be null-terminated.
QString q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }
Color secondary(const Palette& p) { return systemColors(p).secondary; }

// Returns an unparented label; whichever layout adds it takes ownership.
ThemedLabel* quiet(const QString& text, TextStyle style, const char* name) {
    auto* l = new ThemedLabel(text, secondary);
    l->setObjectName(name);
    l->setFont(systemFont(style));
    return l;
}

// Any gender other than male reads as "Female".
const char* genderWord(KokoroVoiceCatalog::Gender gender) {
    return gender == KokoroVoiceCatalog::Gender::male ? "Male" : "Female";
}

// The gender tag: caption2 text on a faint rounded plate.
class GenderTag : public ThemedLabel {
public:
    // The secondary ink darkened a little towards the primary text, so the
    // caption stays readable on its plate.
    explicit GenderTag(const char* word)
        : ThemedLabel(q(word), [](const Palette& p) { return Color::mix(secondary(p), p.primaryText, 0.35); }) {
        setObjectName("gender");
        setFont(systemFont(TextStyle::caption2));
        setContentsMargins(5, 1, 5, 1);
        // The tag ignores the mouse so a click on it reaches the SelectArea beneath.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    // The plate is painted first, then the label's text on top of it.
    void paintEvent(QPaintEvent* event) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(toQColor(systemColors(ThemeScope::resolve(this)).tertiary.opacity(0.15)));
        painter.drawRoundedRect(QRectF(rect()), 4, 4);
        // This painter is ended before the base class paints, because Qt allows only one active
        // painter on a widget at a time.
        painter.end();
        ThemedLabel::paintEvent(event);
    }
};

// The tappable part of a row: the check, the name and the tag, one
// accessible element that is checked while its voice is the chosen one.
class SelectArea : public QAbstractButton {
public:
    // Checkable so the accessible element reports a checked state. Tab focus only, so a click does
    // not take keyboard focus.
    SelectArea() {
        setObjectName("select");
        setCheckable(true);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::TabFocus);
    }

protected:
    // The area draws nothing itself: its child check, name and tag paint themselves, and the row
    // paints the selection tint.
    void paintEvent(QPaintEvent*) override {}
    // A click toggles nothing by itself: the selection comes from the setting.
    void nextCheckState() override {}
};

// The list's frame: control background, 6-point corners, a 1-point separator stroke.
class ListFrame : public QWidget {
public:
    ListFrame() { setObjectName("voiceList"); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const auto colors = systemColors(ThemeScope::resolve(this));
        QPainterPath path;
        // The path is inset by half a pixel so the 1-pixel stroke lands on pixel centres and stays
        // inside the widget.
        path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
        painter.fillPath(path, toQColor(colors.controlBackground));
        painter.setPen(QPen(toQColor(colors.separator), 1));
        painter.drawPath(path);
    }
};

}  // namespace

// One catalogue voice: a SelectArea holding the check, name and gender tag, plus a preview button.
// The row keeps its own copy of the voice and its own selected flag.
class KokoroVoiceRow : public QWidget {
public:
    KokoroVoiceRow(const KokoroVoiceCatalog::Voice& voice, std::function<void()> onSelect,
                   std::function<void()> onPreview)
        : voice_(voice) {
        // Names such as "voice_af_heart" are what tests look rows up by.
        setObjectName(q("voice_") + q(voice.id));
        setAttribute(Qt::WA_StyledBackground, false);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(10, 6, 10, 6);
        row->setSpacing(8);

        area_ = new SelectArea;
        auto* inner = new QHBoxLayout(area_);
        inner->setContentsMargins(0, 0, 0, 0);
        inner->setSpacing(10);
        // Starts as the empty circle; setSelected swaps it for the filled checkmark.
        check_ = new SymbolLabel("circle", 14, secondary);
        check_->setObjectName("check");
        // Ignores the mouse so clicks on the icon reach the tap area.
        check_->setAttribute(Qt::WA_TransparentForMouseEvents);
        inner->addWidget(check_, 0, Qt::AlignVCenter);
        auto* name = new ThemedLabel(q(voice.displayName), [](const Palette& p) { return p.primaryText; });
        name->setObjectName("name");
        name->setFont(systemFont(TextStyle::callout));
        name->setAttribute(Qt::WA_TransparentForMouseEvents);
        inner->addWidget(name, 0, Qt::AlignVCenter);
        inner->addWidget(new GenderTag(genderWord(voice.gender)), 0, Qt::AlignVCenter);
        inner->addSpacing(4);
        inner->addStretch(1);
        // For example, "Adam, Male".
        area_->setAccessibleName(q(voice.displayName) + ", " + genderWord(voice.gender));
        area_->setAccessibleDescription(kokoropickertext::hint);
        // The lambda is bound to area_ as its context object, so the connection goes away with the
        // button.
        QObject::connect(area_, &QAbstractButton::clicked, area_, [onSelect] { onSelect(); });
        row->addWidget(area_, 1);

        const QString previewText = "Preview " + q(voice.displayName);
        preview_ = new QToolButton;
        preview_->setObjectName("preview");
        preview_->setAutoRaise(true);
        preview_->setToolTip(previewText);
        preview_->setAccessibleName(previewText);
        // The symbol is parented to the button and centred by the button's own layout inside the
        // fixed 22-point square.
        auto* symbol = new SymbolLabel("play.circle", 14, [](const Palette& p) { return systemColors(p).accentText; },
                                       preview_);
        symbol->setAttribute(Qt::WA_TransparentForMouseEvents);
        auto* symbolBox = new QHBoxLayout(preview_);
        symbolBox->setContentsMargins(2, 2, 2, 2);
        symbolBox->addWidget(symbol, 0, Qt::AlignCenter);
        preview_->setFixedSize(22, 22);
        QObject::connect(preview_, &QToolButton::clicked, preview_, [onPreview] { onPreview(); });
        row->addWidget(preview_, 0, Qt::AlignVCenter);
    }

    const KokoroVoiceCatalog::Voice& voice() const { return voice_; }
    bool isSelected() const { return selected_; }

    // The only path that changes the check state, since SelectArea's nextCheckState does nothing.
    // update repaints the row's tint.
    void setSelected(bool selected) {
        selected_ = selected;
        area_->setChecked(selected);
        if (selected)
            check_->setSymbol("checkmark.circle.fill", [](const Palette& p) { return p.accent; });
        else
            check_->setSymbol("circle", secondary);
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        // Unselected rows paint nothing, so the frame's background shows through.
        if (!selected_) return;
        QPainter painter(this);
        painter.fillRect(rect(), toQColor(ThemeScope::resolve(this).accent.opacity(0.08)));
    }

private:
    KokoroVoiceCatalog::Voice voice_;
    SelectArea* area_ = nullptr;
    SymbolLabel* check_ = nullptr;
    QToolButton* preview_ = nullptr;
    bool selected_ = false;
};

// Widgets are created unparented and owned by the layouts or parents they are added to. rows_
// keeps plain pointers for show and rows.
KokoroVoicePicker::KokoroVoicePicker(Selection selection, std::function<void()> onPreview, QWidget* parent)
    : QWidget(parent), selection_(std::move(selection)), onPreview_(std::move(onPreview)) {
    setObjectName("kokoroVoicePicker");
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(6);

    auto* header = new QHBoxLayout;
    header->setSpacing(6);
    auto* title = new ThemedLabel(kokoropickertext::title, [](const Palette& p) { return p.primaryText; });
    title->setObjectName("title");
    title->setFont(systemFont(TextStyle::callout));
    header->addWidget(title, 0, Qt::AlignVCenter);
    header->addStretch(1);
    header->addWidget(quiet(QString::fromUtf8(kokoropickertext::header), TextStyle::caption, "header"), 0,
                      Qt::AlignVCenter);
    box->addLayout(header);

    auto* frame = new ListFrame;
    auto* frameBox = new QVBoxLayout(frame);
    frameBox->setContentsMargins(1, 1, 1, 1);
    auto* scroll = new QScrollArea;
    scroll->setObjectName("scroll");
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    // The scroll bar is always on, so rows keep the same width whether or not the list overflows.
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    auto* list = new QWidget;
    list->setObjectName("rows");
    list->setAutoFillBackground(false);
    auto* rows = new QVBoxLayout(list);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    const auto& voices = KokoroVoiceCatalog::voices();
    for (std::size_t i = 0; i < voices.size(); ++i) {
        // Each closure holds its own copy of the id.
        const std::string id(voices[i].id);
        auto* row = new KokoroVoiceRow(
            voices[i], [this, id] { selection_.set(id); },
            [this, id] {
                // Previewing chooses the voice first, so the sample plays it.
                selection_.set(id);
                if (onPreview_) onPreview_();
            });
        rows_.push_back(row);
        rows->addWidget(row);
        // Dividers go only between rows: n voices give n − 1 lines, with none after the last row.
        if (i + 1 < voices.size()) {
            auto* line = new QWidget;
            auto* lineBox = new QHBoxLayout(line);
            // The line starts 36 points in, past the row's 10-point margin, 14-point check and
            // 10-point spacing (34 in all).
            lineBox->setContentsMargins(36, 0, 0, 0);
            lineBox->addWidget(new Divider);
            rows->addWidget(line);
        }
    }
    // Keeps the rows packed at the top when they are shorter than the viewport.
    rows->addStretch(1);
    scroll->setWidget(list);
    frameBox->addWidget(scroll);
    // Equal maximum and minimum pin the frame at 220 points, so the list scrolls instead of
    // growing.
    frame->setMaximumHeight(220);
    frame->setMinimumHeight(220);
    box->addWidget(frame);

    auto* footer = quiet(kokoropickertext::footer, TextStyle::caption, "footer");
    footer->setWordWrap(true);
    box->addWidget(footer);

    // show is the only path that marks rows, so nothing is checked until this subscription
    // delivers a value.
    subscription_ = selection_.changes().subscribe([this](const std::optional<std::string>& value) { show(value); });
}

void KokoroVoicePicker::show(const std::optional<std::string>& selected) {
    // No stored choice means the default voice.
    const std::string chosen = selected && !selected->empty() ? *selected : kokoropickertext::defaultVoice;
    // Matching is exact: an id outside the catalogue, such as "xx_unknown", leaves every row
    // unchecked.
    for (auto* row : rows_) row->setSelected(row->voice().id == chosen);
}

}  // namespace parlowen
