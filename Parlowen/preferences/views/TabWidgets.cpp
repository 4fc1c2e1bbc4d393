#include "Parlowen/preferences/views/TabWidgets.h"

#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "platform/ui/Buttons.h"
#include "platform/ui/Fonts.h"
#include "platform/ui/ThemeScope.h"

namespace parlowen::tabviews {

using namespace platform::ui;

QString q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

QLabel* caption(std::string_view text, bool small) {
    auto* label = new QLabel(q(text));
    label->setWordWrap(true);
    label->setFont(systemFont(small ? TextStyle::caption : TextStyle::callout));
    label->setForegroundRole(QPalette::PlaceholderText);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    return label;
}

QWidget* titleOverCaption(std::string_view title, std::string_view text, const char* name) {
    auto* w = new QWidget;
    w->setObjectName(name);
    auto* box = new QVBoxLayout(w);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(2);
    auto* t = new QLabel(q(title));
    t->setObjectName("title");
    t->setFont(systemFont(TextStyle::callout));
    t->setWordWrap(true);
    auto* c = caption(text);
    c->setObjectName("caption");
    box->addWidget(t);
    box->addWidget(c);
    return w;
}

SelectableCard::SelectableCard(QWidget* content, bool selected, QWidget* parent)
    : QAbstractButton(parent), selected_(selected) {
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(12, 12, 12, 12);
    box->addWidget(content);
    content->setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void SelectableCard::setSelected(bool selected) {
    selected_ = selected;
    update();
}

void SelectableCard::keyPressEvent(QKeyEvent* event) {
    if (!clickOnReturn(this, event)) QAbstractButton::keyPressEvent(event);
}

void SelectableCard::paintEvent(QPaintEvent*) {
    const Palette theme = ThemeScope::resolve(this);
    const SystemColors system = systemColors(theme);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double width = selected_ ? 1.5 : 1;
    QRectF r = QRectF(rect()).adjusted(width / 2, width / 2, -width / 2, -width / 2);
    QPainterPath path;
    path.addRoundedRect(r, 10, 10);
    QColor fill = toQColor(selected_ ? theme.accent : system.controlBackground);
    if (selected_) fill.setAlphaF(0.1f);
    p.fillPath(path, fill);
    p.setPen(QPen(toQColor(selected_ ? theme.accent : system.separator), width));
    p.drawPath(path);
    if (hasFocus()) {
        p.setPen(QPen(toQColor(system.focusRing), 2));
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 10, 10);
    }
}

}  // namespace parlowen::tabviews
