/*
 * Builds the engagement chip as one clickable capsule. The constructor lays out the title, a dot,
 * the action text and a chevron as labels in a single row, and each label ignores the mouse, so
 * every press lands on the button itself and reaches onTap through clicked. paintEvent draws the
 * capsule from accent_, by way of fillColor and outlineColor, and adds a white ring while the chip
 * has focus. chip_ and accent_ are set once in the constructor and never change afterwards.
 */
#include "Parlowen/brand/EngagementChipView.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>

#include "Parlowen/services/look/BrandFonts.h"
#include "platform/ui/AccessibleGroup.h"
#include "platform/ui/Buttons.h"
#include "platform/ui/IconRegistry.h"
#include "platform/ui/ThemeScope.h"

namespace parlowen {

namespace {

// The length is passed explicitly, so the view needs no terminating null; it is narrowed to int
// because that is the length type QString::fromUtf8 takes here.
QString q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

// Always RGB 255,255,255, with only the alpha varying; for example 0.65 gives alphaF 0.65, which
// is how the title, dot and action differ.
QColor white(double opacity) {
    QColor c(Qt::white);
    c.setAlphaF(opacity);
    return c;
}

// The label starts without a parent; addWidget on the chip's row later reparents it to the chip,
// which then owns it. It ignores the mouse, so a click on its text falls through to the button;
// the test clicks the title's centre and counts one tap.
QLabel* chipText(const char* name, const QString& text, const QFont& font, double opacity) {
    auto* label = new QLabel(text);
    label->setObjectName(name);
    label->setFont(font);
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, white(opacity));
    label->setPalette(p);
    label->setForegroundRole(QPalette::WindowText);  // not the button's text colour
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    return label;
}

}  // namespace

// onTap is moved into the clicked handler and checked on every call, so a chip built with an empty
// function does nothing when clicked.
EngagementChipView::EngagementChipView(EngagementChip chip, QColor accent, std::function<void()> onTap,
                                       QWidget* parent)
    : QAbstractButton(parent), chip_(chip), accent_(accent) {
    setObjectName("engagementChip");
    setToolTip(QString::fromLatin1(kToolTip));
    setCursor(Qt::PointingHandCursor);
    // Tab reaches the chip, but a mouse click does not give it focus, so the focus ring in
    // paintEvent appears only after keyboard navigation.
    setFocusPolicy(Qt::TabFocus);
    // The chip keeps its size hint, which is the row's contents plus its 10 and 4 point margins,
    // instead of stretching across the panel.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);

    const QString title = q(engagementChipTitle(chip));
    const QString action = q(engagementChipAction(chip));
    QFont titleFont = brandCaption();
    titleFont.setWeight(QFont::DemiBold);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 4, 10, 4);
    row->setSpacing(6);
    row->addWidget(chipText("title", title, titleFont, 0.92), 0, Qt::AlignVCenter);
    auto* dot = chipText("dot", QStringLiteral("·"), brandCaption(), 0.4);
    platform::ui::exemptFromContrastCheck(dot, QStringLiteral("a decorative separator"));
    row->addWidget(dot, 0, Qt::AlignVCenter);
    row->addWidget(chipText("action", action, brandCaption(), 0.65), 0, Qt::AlignVCenter);

    // The chevron at the small image scale of the caption.
    auto* chevron = new QLabel;
    chevron->setObjectName("chevron");
    chevron->setFixedSize(9, 9);
    // The pixmap is rendered once, at the device pixel ratio the chip has when it is built.
    chevron->setPixmap(platform::ui::IconRegistry::shared().templatePixmap("chevron.right", {9, 9}, white(0.55),
                                                                            devicePixelRatioF()));
    chevron->setAttribute(Qt::WA_TransparentForMouseEvents);
    platform::ui::exemptFromContrastCheck(chevron, QStringLiteral("a decorative chevron"));
    row->addWidget(chevron, 0, Qt::AlignVCenter);

    // Gives assistive technology one element named "title, action", for example "Your week is
    // ready, Open report", with the tooltip as its description; the test expects this element to
    // have no children.
    platform::ui::makeAccessibleGroup(this, title + QStringLiteral(", ") + action, toolTip());
    connect(this, &QAbstractButton::clicked, this, [onTap = std::move(onTap)] {
        if (onTap) onTap();
    });
}

// Scales the accent's own alpha rather than replacing it: an opaque accent gives 0.2, and an
// accent already at 0.5 gives 0.1.
QColor EngagementChipView::fillColor() const {
    QColor c = accent_;
    c.setAlphaF(accent_.alphaF() * 0.2);
    return c;
}

// Works like fillColor with a factor of 0.45, so an opaque red accent gives an outline of (1, 0,
// 0, 0.45).
QColor EngagementChipView::outlineColor() const {
    QColor c = accent_;
    c.setAlphaF(accent_.alphaF() * 0.45);
    return c;
}

void EngagementChipView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The outline is centred on the capsule's edge: half of it falls outside
    // the fill, so the capsule is inset by half a point to keep it whole.
    const QRectF capsule = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // Half the height makes both ends full semicircles.
    const double radius = capsule.height() / 2;
    // The fill is drawn first, with no pen, and the outline is drawn afterwards with no brush, so
    // the 1-point stroke lies over the fill's edge.
    painter.setPen(Qt::NoPen);
    painter.setBrush(fillColor());
    painter.drawRoundedRect(capsule, radius, radius);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(outlineColor(), 1));
    painter.drawRoundedRect(capsule, radius, radius);
    if (hasFocus()) {
        painter.setPen(QPen(white(0.7), 1.5));
        painter.drawRoundedRect(capsule.adjusted(-0.0, -0.0, 0, 0), radius, radius);
    }
}

// When clickOnReturn returns false, the event goes to QAbstractButton, which handles Space; the
// test's third tap comes from Space.
void EngagementChipView::keyPressEvent(QKeyEvent* event) {
    if (!platform::ui::clickOnReturn(this, event)) QAbstractButton::keyPressEvent(event);
}

}  // namespace parlowen
