/*
 * Builds the floating progress panel shown while a share link is generated.
 * ShareUploadProgressView lays out an indeterminate bar, a title and a host-specific caption on a
 * card it draws itself, and ShareProgressPanelWindow owns a FloatingPanel that hosts the view at a
 * fixed size. show() centres the panel on the primary screen's available area before bringing it
 * to the front, and close() orders it out.
 */
#include "Parlowen/listenlater/intake/views/ShareUploadProgressView.h"

#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QScreen>
#include <QVBoxLayout>

#include "platform/ui/FloatingPanel.h"

namespace parlowen {

ShareUploadProgressView::ShareUploadProgressView(const std::string& host, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("shareUploadProgressView"));
    // A translucent background lets the rounded corners drawn in paintEvent show without a square
    // backdrop behind them.
    setAttribute(Qt::WA_TranslucentBackground);
    // One element for screen readers: the children carry no names of their own.
    setAccessibleName(QString::fromStdString(accessibilityLabel(host)));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(12);
    layout->setAlignment(Qt::AlignCenter);

    auto* indicator = new QProgressBar(this);
    indicator->setObjectName(QStringLiteral("shareProgressIndicator"));
    // A range of 0 to 0 makes QProgressBar run a busy animation instead of showing a percentage.
    indicator->setRange(0, 0);  // indeterminate
    indicator->setTextVisible(false);
    indicator->setAccessibleName(QString());
    layout->addWidget(indicator);

    auto* title = new QLabel(QString::fromUtf8(kTitle), this);
    title->setObjectName(QStringLiteral("shareProgressTitle"));
    QFont font = title->font();
    font.setPixelSize(13);
    title->setFont(font);
    title->setAlignment(Qt::AlignCenter);
    title->setAccessibleName(QString());
    layout->addWidget(title);

    auto* text = new QLabel(QString::fromStdString(caption(host)), this);
    text->setObjectName(QStringLiteral("shareProgressCaption"));
    text->setWordWrap(true);
    text->setAlignment(Qt::AlignCenter);
    QPalette pal = text->palette();
    pal.setColor(QPalette::WindowText, pal.color(QPalette::PlaceholderText));  // the secondary text colour
    text->setPalette(pal);
    text->setAccessibleName(QString());
    layout->addWidget(text);
}

std::string ShareUploadProgressView::caption(const std::string& host) {
    // The host is inserted as given; for example, "example.com" gives "Uploading your audio to
    // example.com. This takes a few seconds."
    return "Uploading your audio to " + host + ". This takes a few seconds.";
}

std::string ShareUploadProgressView::accessibilityLabel(const std::string& host) {
    return "Generating share link. Uploading your audio to " + host + ".";
}

void ShareUploadProgressView::paintEvent(QPaintEvent*) {
    // The panel is borderless and see-through: the view draws its own card.
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(palette().color(QPalette::Mid), 1));
    p.setBrush(palette().color(QPalette::Window));
    // Insetting by half a pixel keeps the 1-pixel border wholly inside the widget, so the edges
    // are not clipped.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
}

ShareProgressPanelWindow::ShareProgressPanelWindow(const std::string& host)
    : panel_(std::make_unique<platform::ui::FloatingPanel>()) {
    panel_->setObjectName(QStringLiteral("sharePanel"));
    panel_->setWindowTitle(QString::fromUtf8(kWindowTitle));
    auto* layout = new QVBoxLayout(panel_.get());
    layout->setContentsMargins(0, 0, 0, 0);
    // The view is parented to the panel, so Qt deletes it when the owned panel is destroyed.
    layout->addWidget(new ShareUploadProgressView(host, panel_.get()));
    panel_->setContentSize(QSize(kWidth, kHeight));
}

ShareProgressPanelWindow::~ShareProgressPanelWindow() = default;

void ShareProgressPanelWindow::show() {
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        // Subtracting half the fixed size from the centre of the area places the top-left corner
        // so the panel sits centred. With no primary screen, the panel keeps its position but is
        // still shown.
        panel_->move(area.center() - QPoint(kWidth / 2, kHeight / 2));
    }
    panel_->orderFrontRegardless();
}

void ShareProgressPanelWindow::close() { panel_->orderOut(); }

}  // namespace parlowen
