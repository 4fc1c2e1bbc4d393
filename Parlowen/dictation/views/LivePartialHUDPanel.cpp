/*
 * Puts LivePartialHUDContent in a FloatingPanel so LivePartialHUD can drive a Qt window through
 * its LivePartialHUDPanel interface. The constructor fixes the panel at the HUD's kWidth x
 * kHeight, joins all desktops and fills the panel with the content. The content's close button and
 * the window manager's close request both lead to close(), which hides the panel only if the HUD
 * agrees. The other overrides forward position, ordering, visibility and screen queries to Qt. The
 * factory creates the window for the HUD, and qtWindowOf recovers it.
 */
#include "Parlowen/dictation/views/LivePartialHUDPanel.h"

#include <QGuiApplication>
#include <QVBoxLayout>

#include "Parlowen/dictation/views/LivePartialHUDContent.h"
#include "Parlowen/services/views/NoSelectionToast.h"
#include "platform/ui/AllDesktops.h"
#include "platform/ui/FloatingPanel.h"
#include "platform/ui/PanelGestures.h"

namespace parlowen {


LivePartialHUDWindow::LivePartialHUDWindow(LivePartialHUD& hud, LivePartialHUD::SelectionCallback onSelectInputDevice,
                                           platform::ui::ReduceMotion& reduceMotion)
    : hud_(hud), panel_(std::make_unique<platform::ui::FloatingPanel>()) {
    panel_->setObjectName(QStringLiteral("livePartialHUD"));
    panel_->setWindowTitle(QStringLiteral("Parlowen"));
    platform::ui::joinAllDesktops(*panel_);
    panel_->setContentSize({static_cast<int>(LivePartialHUD::kWidth), static_cast<int>(LivePartialHUD::kHeight)});
    // The content fits itself into the panel, never the other way round.
    panel_->setFixedSize(panel_->size());
    auto* box = new QVBoxLayout(panel_.get());
    box->setContentsMargins(0, 0, 0, 0);
    content_ = new LivePartialHUDContent(hud.model(), hud.preferences(), std::move(onSelectInputDevice), reduceMotion,
                                         [this] { close(); });
    box->addWidget(content_);
    // A close request from the window manager takes the close button's path.
    closeInterceptor_ = std::make_unique<platform::ui::CloseInterceptor>(panel_.get(), [this] { close(); });
}

LivePartialHUDWindow::~LivePartialHUDWindow() = default;

// The HUD decides whether the window may close; when windowShouldClose returns false, the panel
// stays on screen.
void LivePartialHUDWindow::close() {
    if (hud_.windowShouldClose()) orderOut();
}

double LivePartialHUDWindow::width() const { return panel_->width(); }
double LivePartialHUDWindow::height() const { return panel_->height(); }

// Coordinates are rounded to the nearest pixel, e.g. 1355.6 becomes 1356.
void LivePartialHUDWindow::setTopLeft(platform::ui::Point topLeft) {
    panel_->move(static_cast<int>(std::lround(topLeft.x)), static_cast<int>(std::lround(topLeft.y)));
}

void LivePartialHUDWindow::orderFrontRegardless() { panel_->orderFrontRegardless(); }
void LivePartialHUDWindow::orderOut() { panel_->orderOut(); }
bool LivePartialHUDWindow::isVisible() const { return panel_->isOnScreen(); }
bool LivePartialHUDWindow::isKeyWindow() const { return panel_->isActiveWindow(); }

bool LivePartialHUDWindow::applicationIsActive() const {
    return QGuiApplication::applicationState() == Qt::ApplicationActive;
}

std::optional<platform::ui::Rect> LivePartialHUDWindow::mainScreenVisibleFrame() const {
    // The frame function is obtained once and shared by every window in the process; it is still
    // called on each request.
    static const NoSelectionToast::VisibleFrame frame = NoSelectionToast::primaryScreenVisibleFrame();
    return frame();
}

LivePartialHUD::PanelFactory qtLivePartialHUDPanel(platform::ui::ReduceMotion& reduceMotion) {
    // The lambda keeps a reference to reduceMotion, which is why it must outlive the HUD.
    return [&reduceMotion](LivePartialHUD& hud, LivePartialHUD::SelectionCallback onSelect) {
        return std::make_unique<LivePartialHUDWindow>(hud, std::move(onSelect), reduceMotion);
    };
}

// dynamic_cast to a reference throws std::bad_cast if the HUD's panel was not made by
// qtLivePartialHUDPanel.
LivePartialHUDWindow& qtWindowOf(LivePartialHUD& hud) { return dynamic_cast<LivePartialHUDWindow&>(hud.panel()); }

}  // namespace parlowen
