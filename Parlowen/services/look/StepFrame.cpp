/*
 * Builds a walkthrough page as one vertical stack: a header of wrapping title and subtitle labels,
 * a scroll area that takes all leftover height around the caller's content widget, and a footer of
 * divider plus buttons. The fields struct is kept for the frame's life and the button lambdas read
 * it on each click, so setPrimaryDisabled and setPrimaryLabel update both the stored field and the
 * widget. The primary button is always built; the secondary one only when both its label and its
 * action are set.
 */
#include "Parlowen/services/look/StepFrame.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

#include "platform/ui/Buttons.h"
#include "platform/ui/DefaultActions.h"
#include "platform/ui/Fonts.h"
#include "platform/ui/Surfaces.h"

namespace parlowen {

using platform::ui::ButtonStyle;
using platform::ui::ControlSize;
using platform::ui::PushButton;

namespace {

// Plain text as rich text with two points added between lines.
QString withLineSpacing(const std::string& text, int extra) {
    // The extra points go into a line-distance style, and the escaped text has its newlines turned
    // into breaks so the rich-text label keeps the plain text's lines; extra 2 with "a\nb" gives a
    // div of line-height 2px around "a<br/>b".
    return QStringLiteral("<div style=\"-qt-line-height-type: line-distance; line-height: %1px;\">%2</div>")
        .arg(extra)
        .arg(QString::fromStdString(text).toHtmlEscaped().replace(QLatin1Char('\n'), QLatin1String("<br/>")));
}

QLabel* wrappingLabel(const QString& text) {
    auto* label = new QLabel(text);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    policy.setHeightForWidth(true);  // the height follows the width it is given
    label->setSizePolicy(policy);
    return label;
}

}  // namespace

StepFrame::StepFrame(StepFrameFields fields, QWidget* parent)
    : QWidget(parent),
      fields_(std::move(fields)),
      title_(wrappingLabel(QString::fromStdString(fields_.title))),
      subtitle_(wrappingLabel(withLineSpacing(fields_.subtitle, 2))),
      scroll_(new QScrollArea),
      primary_(new PushButton(QString::fromStdString(fields_.primaryLabel), ButtonStyle::borderedProminent,
                              ControlSize::large)) {
    setObjectName(QStringLiteral("stepFrame"));

    // Header.
    title_->setObjectName(QStringLiteral("title"));
    // Plain text keeps any markup in the title from being interpreted, while the subtitle must be
    // rich text for its line-spacing div.
    title_->setTextFormat(Qt::PlainText);
    title_->setFont(platform::ui::systemFont(26, QFont::DemiBold));
    subtitle_->setObjectName(QStringLiteral("subtitle"));
    subtitle_->setTextFormat(Qt::RichText);
    subtitle_->setFont(platform::ui::systemFont(14));
    subtitle_->setForegroundRole(QPalette::PlaceholderText);  // the theme's secondary text
    auto* header = new QVBoxLayout;
    header->setSpacing(8);
    header->addWidget(title_);
    header->addWidget(subtitle_);

    // Scroll area: only the middle scrolls; no indicators.
    scroll_->setObjectName(QStringLiteral("scrollArea"));
    scroll_->setFrameShape(QFrame::NoFrame);
    // A resizable widget is sized to the viewport's width, so wrapping content reflows instead of
    // scrolling sideways.
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    scroll_->viewport()->setAutoFillBackground(false);
    auto* holder = new QWidget;
    holder->setObjectName(QStringLiteral("contentHolder"));
    holder->setAutoFillBackground(false);
    auto* holderBox = new QVBoxLayout(holder);
    holderBox->setContentsMargins(0, 0, 0, 4);
    holderBox->setSpacing(0);
    // With no content given, an empty widget fills the slot so content() never returns null; an
    // object name the caller chose is kept.
    if (!fields_.content) fields_.content = new QWidget;
    if (fields_.content->objectName().isEmpty()) fields_.content->setObjectName(QStringLiteral("content"));
    holderBox->addWidget(fields_.content);
    holderBox->addStretch(1);  // short content sits at the top
    scroll_->setWidget(holder);
    holder->setAutoFillBackground(false);  // setWidget turned it on; the window's background shows through

    // Footer.
    auto* divider = new platform::ui::Divider;
    divider->setObjectName(QStringLiteral("divider"));
    divider->setOpacity(0.5);
    auto* buttons = new QHBoxLayout;
    if (fields_.secondaryLabel && fields_.secondaryAction) {
        secondary_ = new PushButton(QString::fromStdString(*fields_.secondaryLabel), ButtonStyle::bordered,
                                    ControlSize::large);
        secondary_->setObjectName(QStringLiteral("secondaryButton"));
        // Connecting with this as context drops the lambda, which captures this, when the frame is
        // destroyed.
        connect(secondary_, &QPushButton::clicked, this, [this] { fields_.secondaryAction(); });
        buttons->addWidget(secondary_);
    }
    buttons->addStretch(1);
    primary_->setObjectName(QStringLiteral("primaryButton"));
    primary_->setEnabled(!fields_.primaryDisabled);
    platform::ui::setDefaultAction(primary_);
    // The flag is checked again on click, and an empty primaryAction is skipped.
    connect(primary_, &QPushButton::clicked, this, [this] {
        if (!fields_.primaryDisabled && fields_.primaryAction) fields_.primaryAction();
    });
    buttons->addWidget(primary_);
    auto* footer = new QVBoxLayout;
    footer->setSpacing(14);
    footer->addWidget(divider);
    footer->addLayout(buttons);

    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(18);
    stack->addLayout(header);
    stack->addWidget(scroll_, 1);
    stack->addLayout(footer);
}

void StepFrame::setPrimaryDisabled(bool disabled) {
    fields_.primaryDisabled = disabled;
    primary_->setEnabled(!disabled);
}

void StepFrame::setPrimaryLabel(const std::string& label) {
    fields_.primaryLabel = label;
    primary_->setText(QString::fromStdString(label));
    // A new label can change the button's size hint; updateGeometry has the layout size it again.
    primary_->updateGeometry();
}

}  // namespace parlowen
