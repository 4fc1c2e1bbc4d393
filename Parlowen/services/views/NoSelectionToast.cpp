/*
 * Implements the toast. ToastContent lays out and paints the mascot and a message cut to two lines
 * on a night card, and runs its tap handler when a left click is released inside it.
 * NoSelectionToast owns a floating panel holding that content. On each show it places the panel
 * top-centred in the visible frame, tells accessibility the message and schedules a hide on the
 * main executor. Every callback it hands out is wrapped by lifetime_.guard, and the destructor
 * ends lifetime_.
 */
#include "Parlowen/services/views/NoSelectionToast.h"

#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QVBoxLayout>

#include "Parlowen/services/look/BrandColors.h"
#include "Parlowen/services/look/BrandFonts.h"
#include "Parlowen/services/look/BrandViews.h"
#include "Parlowen/services/look/MascotArtwork.h"
#include "platform/ui/AccessibleNotification.h"
#include "platform/ui/AllDesktops.h"
#include "platform/ui/FloatingPanel.h"
#include "platform/ui/Placement.h"
#include "platform/ui/TextElision.h"
#include "platform/ui/ThemeScope.h"

namespace parlowen {

namespace {
// kOuterPadding is the transparent margin around the card; kPaddingX and kPaddingY inset the
// mascot and text inside the card.
constexpr int kOuterPadding = 4;
constexpr int kPaddingX = 14;
constexpr int kPaddingY = 12;
constexpr int kMascot = 38;
constexpr int kSpacing = 12;
}  // namespace

// ---- ToastContent --------------------------------------------------------------

ToastContent::ToastContent(QWidget* parent) : QWidget(parent), mascot_(new QLabel(this)), label_(new QLabel(this)) {
    setObjectName(QStringLiteral("toastContent"));
    setAttribute(Qt::WA_TranslucentBackground);
    setCursor(Qt::PointingHandCursor);
    mascot_->setObjectName(QStringLiteral("mascot"));
    // Both children let mouse events through, so a click anywhere on the card reaches
    // mouseReleaseEvent.
    mascot_->setAttribute(Qt::WA_TransparentForMouseEvents);
    label_->setObjectName(QStringLiteral("message"));
    label_->setAttribute(Qt::WA_TransparentForMouseEvents);
    label_->setFont(brandCallout());
    // Plain text keeps characters in a message from being read as markup.
    label_->setTextFormat(Qt::PlainText);
    label_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    QPalette pal = label_->palette();
    pal.setColor(QPalette::WindowText, Qt::white);  // primary text of the dark scheme
    label_->setPalette(pal);
}

void ToastContent::setContent(std::string message, std::function<void()> onTap) {
    message_ = std::move(message);
    onTap_ = std::move(onTap);
    // Screen readers get the whole message even when the visible text is elided.
    label_->setAccessibleName(QString::fromStdString(message_));
    layoutChildren();
}

void ToastContent::layoutChildren() {
    // With the 360×64 panel: card is x 4–355, y 4–59, and inner is x 18–341. mascotTop is (4+59)/2
    // − 19 + 1 = 13, textLeft is 18+38+12 = 68, and the text width is 341+1−68 = 274.
    const QRect card = rect().adjusted(kOuterPadding, kOuterPadding, -kOuterPadding, -kOuterPadding);
    const QRect inner = card.adjusted(kPaddingX, kPaddingY, -kPaddingX, -kPaddingY);
    const int mascotTop = card.center().y() - kMascot / 2 + 1;
    mascot_->setGeometry(inner.left(), mascotTop, kMascot, kMascot);
    mascot_->setPixmap(mascotPixmap(QuonKind::thinking, {kMascot, kMascot}, devicePixelRatioF()));
    const int textLeft = inner.left() + kMascot + kSpacing;
    // The text spans the card's full height so vertical centring follows the card. std::max stops
    // a negative width when the widget is narrower than the padding plus the mascot.
    const QRect textRect(textLeft, card.top(), std::max(0, inner.right() + 1 - textLeft), card.height());
    label_->setGeometry(textRect);
    // The label shows at most two lines with an ellipsis, while message_ keeps the full text.
    label_->setText(platform::ui::elidedLines(QString::fromStdString(message_), label_->font(), textRect.width(), 2));
}

void ToastContent::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // The same inset as layoutChildren, so the card and its children line up.
    paintNightCard(p, QRectF(rect()).adjusted(kOuterPadding, kOuterPadding, -kOuterPadding, -kOuterPadding),
                   brandAmber());
}

void ToastContent::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutChildren();
}

void ToastContent::mouseReleaseEvent(QMouseEvent* event) {
    // A press dragged off the widget and released outside does nothing; so does a click with no
    // handler set.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onTap_) onTap_();
}

// ---- NoSelectionToast -------------------------------------------------------------

NoSelectionToast::VisibleFrame NoSelectionToast::primaryScreenVisibleFrame() {
    // The lambda asks for the primary screen on every call, so a changed screen setup is seen at
    // the next show.
    return []() -> std::optional<platform::ui::Rect> {
        const QScreen* screen = QGuiApplication::primaryScreen();
        if (!screen) return std::nullopt;
        const QRect r = screen->availableGeometry();
        return platform::ui::Rect{double(r.x()), double(r.y()), double(r.width()), double(r.height())};
    };
}

NoSelectionToast::NoSelectionToast(platform::Executor& main, VisibleFrame visibleFrame)
    : main_(main),
      visibleFrame_(std::move(visibleFrame)),
      panel_(std::make_unique<platform::ui::FloatingPanel>()),
      content_(new ToastContent) {
    panel_->setObjectName(QStringLiteral("noSelectionToast"));
    panel_->setWindowTitle(QStringLiteral("Parlowen"));
    platform::ui::joinAllDesktops(*panel_);
    platform::ui::makeAccessibleNotification(panel_.get());
    panel_->setContentSize({kWidth, kHeight});
    auto* box = new QVBoxLayout(panel_.get());
    box->setContentsMargins(0, 0, 0, 0);
    box->addWidget(content_);
    // Starts with the default message and tap-to-dismiss, then hides the panel.
    content_->setContent(std::string(kDefaultMessage), lifetime_.guard([this] { dismiss(); }));
    panel_->orderOut();
}

// The body runs before any member is destroyed, so the guard ends before panel_ and
// dismissWorkItem_ go away.
NoSelectionToast::~NoSelectionToast() { lifetime_.end(); }

void NoSelectionToast::show(const std::string& message) {
    content_->setContent(message, lifetime_.guard([this] { dismiss(); }));
    // Without a frame the panel keeps its last position. With the work area 0,25 1280×999 the test
    // expects (460, 57).
    if (visibleFrame_) {
        if (auto frame = visibleFrame_()) {
            const auto origin = platform::ui::topCentredOrigin(*frame, panel_->width(), kTopInset);
            panel_->move(static_cast<int>(std::lround(origin.x)), static_cast<int>(std::lround(origin.y)));
        }
    }
    platform::ui::tellNotification(panel_.get(), QString::fromStdString(message));
    // Its message is often about a window of ours shown with it (the Notepad
    // that holds text that could not be inserted), which must not cover it.
    panel_->stayInFrontOf(platform::ui::ownWindowAbovePanels());
    panel_->orderFrontRegardless();
    // Replacing dismissWorkItem_ drops the hide from an earlier show, so the 2.8 s start again
    // from this one.
    dismissWorkItem_ = main_.postAfter(platform::seconds(kVisibleSeconds), lifetime_.guard([this] {
        panel_->orderOut();
    }));
    logger_.info("toast shown: {}", message);
}

void NoSelectionToast::dismiss() {
    // Cancelled first so an earlier scheduled hide cannot fire later, for example over a toast
    // shown again.
    dismissWorkItem_.cancel();
    panel_->orderOut();
}

// Reads the panel's actual on-screen state instead of keeping a flag.
bool NoSelectionToast::isShown() const { return panel_->isOnScreen(); }

}  // namespace parlowen
