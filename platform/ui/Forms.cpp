/*
 * Builds settings-style form pieces: a self-painted on/off Switch, rows that pair a title with
 * that switch or with any control, and a Section that stacks rows inside a rounded Card with a
 * Divider between neighbours. Colours come from the ThemeScope palette at each paint, and
 * secondary text uses the palette's PlaceholderText role so it reads dimmer than body text. A
 * Section keeps its card hidden until the first addRow and hides it again on clearRows. Headers,
 * subtitles and footers hide themselves whenever their text is empty.
 */
#include "platform/ui/Forms.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "platform/ui/Fonts.h"
#include "platform/ui/MarkdownLabel.h"
#include "platform/ui/Surfaces.h"
#include "platform/ui/ThemeScope.h"

namespace platform::ui {
namespace {

// Makes a word-wrapped label in the given style, drawn with the PlaceholderText colour; it has no
// parent until a layout takes it.
QLabel* secondaryLabel(const QString& text, TextStyle style) {
    auto* label = new QLabel(text);
    label->setFont(systemFont(style));
    label->setWordWrap(true);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

}  // namespace

// ---- Switch ------------------------------------------------------------------

Switch::Switch(QWidget* parent) : QAbstractButton(parent) {
    setObjectName(QStringLiteral("toggle"));
    // Checkable, so a click flips isChecked, which paintEvent reads to pick the fill and the knob
    // side.
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    // StrongFocus lets both Tab and a click give focus, and paintEvent draws a ring while focused.
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// With the Fixed size policy this is the switch's size: the track becomes 36x20 after the 1px
// inset, with a corner radius of 10 and a 16px knob.
QSize Switch::sizeHint() const { return {38, 22}; }

void Switch::paintEvent(QPaintEvent*) {
    // The palette is resolved on every paint, so a theme change shows at the next repaint.
    const Palette theme = ThemeScope::resolve(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled()) painter.setOpacity(0.45);
    // The 1px inset keeps the 2px focus stroke, which is centred on the outline, inside the
    // widget's rect.
    const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
    const double r = track.height() / 2;
    QPainterPath path;
    path.addRoundedRect(track, r, r);
    painter.fillPath(path, isChecked() ? toQColor(theme.accent) : toQColor(theme.primaryText.opacity(0.22)));
    if (hasFocus()) {
        painter.setPen(QPen(toQColor(theme.accent.opacity(0.5)), 2));
        painter.drawPath(path);
    }
    const double knob = track.height() - 4;
    // The knob sits 2px inside whichever end is active: for 38x22, unchecked x = 1 + 2 = 3,
    // checked x = 37 - 2 - 16 = 19.
    const double x = isChecked() ? track.right() - 2 - knob : track.left() + 2;
    painter.setPen(Qt::NoPen);
    // A faint shadow half a pixel lower is drawn first, and the white knob covers all of it but
    // its lower edge.
    painter.setBrush(QColor(0, 0, 0, 40));
    painter.drawEllipse(QRectF(x, track.top() + 2.5, knob, knob));
    painter.setBrush(Qt::white);
    painter.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
}

// ---- ToggleRow ---------------------------------------------------------------

ToggleRow::ToggleRow(const QString& title, const QString& subtitle, QWidget* parent)
    : QWidget(parent),
      title_(new QLabel(title)),
      subtitle_(secondaryLabel(subtitle, TextStyle::caption)),
      toggle_(new Switch) {
    setObjectName(QStringLiteral("toggleRow"));
    title_->setObjectName(QStringLiteral("title"));
    title_->setFont(systemFont(TextStyle::body));
    title_->setWordWrap(true);
    subtitle_->setObjectName(QStringLiteral("subtitle"));
    subtitle_->setVisible(!subtitle.isEmpty());
    // The switch is what a screen reader lands on: it reads the row's title.
    toggle_->setAccessibleName(title);
    // The description follows the subtitle, and setSubtitle keeps the two in step.
    toggle_->setAccessibleDescription(subtitle);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(title_);
    texts->addWidget(subtitle_);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    // Stretch 1 gives the text column all spare width, so the switch stays at its fixed size on
    // the right.
    row->addLayout(texts, 1);
    row->addWidget(toggle_, 0, Qt::AlignVCenter);
}

void ToggleRow::setSubtitle(const QString& subtitle) {
    subtitle_->setText(subtitle);
    toggle_->setAccessibleDescription(subtitle);
    subtitle_->setVisible(!subtitle.isEmpty());
}

// ---- LabeledRow --------------------------------------------------------------

LabeledRow::LabeledRow(const QString& title, QWidget* control, QWidget* parent)
    : QWidget(parent), title_(new QLabel(title)), control_(control) {
    setObjectName(QStringLiteral("labeledRow"));
    title_->setObjectName(QStringLiteral("title"));
    title_->setFont(systemFont(TextStyle::body));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    row->addWidget(title_, 0, Qt::AlignVCenter);
    // The stretch pushes the control to the row's right edge; control_ may be null, which leaves a
    // title alone.
    row->addStretch(1);
    if (control_) row->addWidget(control_, 0, Qt::AlignVCenter);
}

// ---- Section -----------------------------------------------------------------

Section::Section(const QString& header, QWidget* parent)
    : QWidget(parent), header_(new QLabel(header)), card_(new Card), footer_(new MarkdownLabel) {
    setObjectName(QStringLiteral("section"));
    header_->setObjectName(QStringLiteral("header"));
    header_->setFont(systemFont(TextStyle::body, QFont::DemiBold));
    header_->setVisible(!header.isEmpty());
    card_->setObjectName(QStringLiteral("rows"));
    card_->setCornerRadius(8);
    auto* rowsHost = new QWidget;
    rowsHost->setObjectName(QStringLiteral("rowsHost"));
    rowsLayout_ = new QVBoxLayout(rowsHost);
    rowsLayout_->setContentsMargins(0, 0, 0, 0);
    rowsLayout_->setSpacing(8);
    // Rows go into rowsLayout_ on this host, which the card pads by 12 horizontally and 10
    // vertically.
    card_->setContent(rowsHost, QMargins(12, 10, 12, 10));
    card_->setVisible(false);
    footer_->setObjectName(QStringLiteral("footer"));
    footer_->setFont(systemFont(TextStyle::callout));
    footer_->setForegroundRole(QPalette::PlaceholderText);
    footer_->setVisible(false);

    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(6);
    box->addWidget(header_);
    box->addWidget(card_);
    box->addWidget(footer_);
}

void Section::setHeader(const QString& header) {
    header_->setText(header);
    header_->setVisible(!header.isEmpty());
}

void Section::setFooter(std::string_view markdown) {
    footer_->setMarkdown(markdown);
    footer_->setVisible(!markdown.empty());
}

void Section::addRow(QWidget* row) {
    // Each row but the first gets a Divider before it, so n rows make n - 1 dividers; rows_ counts
    // rows only.
    if (rows_ > 0) rowsLayout_->addWidget(new Divider);
    rowsLayout_->addWidget(row);
    ++rows_;
    card_->setVisible(true);
}

void Section::clearRows() {
    // Every item goes, dividers and the caller's rows alike. Each widget is hidden at once so it
    // leaves the screen now, then deleted later from the event loop, so pointers the caller kept
    // to its rows must not be used afterwards.
    while (auto* item = rowsLayout_->takeAt(0)) {
        if (auto* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    rows_ = 0;
    card_->setVisible(false);
}

}  // namespace platform::ui
