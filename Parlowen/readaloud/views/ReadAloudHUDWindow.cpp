/*
 * Builds the Qt window for a ReadAloudHUD: an owned KeyablePanel, titled, placed on all desktops
 * and sized from the HUD's constants, with a zero-margin layout filled by the content widget. The
 * panel interface methods forward to that panel. The content's close button and the window
 * manager's close request both go through close(), which lets the HUD decide before the panel is
 * ordered out. The free factory copies the dependencies into each window it makes, and qtWindowOf
 * recovers the window from a HUD.
 */
#include "Parlowen/readaloud/views/ReadAloudHUDWindow.h"

#include <cmath>

#include <QVBoxLayout>

#include "Parlowen/services/views/NoSelectionToast.h"
#include "platform/ui/AllDesktops.h"
#include "platform/ui/FloatingPanel.h"
#include "platform/ui/PanelGestures.h"

namespace parlowen {


// `content_` is a plain pointer: adding it to the panel's layout reparents it to the panel, so Qt
// deletes it with the panel.
ReadAloudHUDWindow::ReadAloudHUDWindow(ReadAloudHUD& hud, ReadAloudHUDContent::Dependencies dependencies)
    : hud_(hud), panel_(std::make_unique<platform::ui::KeyablePanel>()) {
    panel_->setObjectName(QStringLiteral("readAloudHUD"));
    panel_->setWindowTitle(QString::fromUtf8(ReadAloudHUD::kTitle));
    platform::ui::joinAllDesktops(*panel_);
    panel_->setContentSize({static_cast<int>(ReadAloudHUD::kWidth), static_cast<int>(ReadAloudHUD::kHeight)});
    auto* box = new QVBoxLayout(panel_.get());
    box->setContentsMargins(0, 0, 0, 0);
    // The content's close callback runs the same close() as the window manager's request.
    content_ = new ReadAloudHUDContent(hud.model(), hud.actions(), hud.preferences(), std::move(dependencies),
                                       [this] { close(); });
    box->addWidget(content_);
    // Clicking into the panel gives the content the keyboard.
    panel_->setFocusProxy(content_);
    // A close request from the window manager takes the close button's path.
    closeInterceptor_ = std::make_unique<platform::ui::CloseInterceptor>(panel_.get(), [this] { close(); });
}

// Defined here, where KeyablePanel and CloseInterceptor are complete types, because the header
// only forward-declares them for its unique_ptr members.
ReadAloudHUDWindow::~ReadAloudHUDWindow() = default;

// If windowShouldClose returns false, the panel stays on screen.
void ReadAloudHUDWindow::close() {
    if (hud_.windowShouldClose()) orderOut();
}

double ReadAloudHUDWindow::width() const { return panel_->width(); }
double ReadAloudHUDWindow::height() const { return panel_->height(); }

// Rounds to the nearest pixel, halves away from zero, so 10.5 becomes 11 and -10.5 becomes -11.
void ReadAloudHUDWindow::setTopLeft(platform::ui::Point topLeft) {
    panel_->move(static_cast<int>(std::lround(topLeft.x)), static_cast<int>(std::lround(topLeft.y)));
}

void ReadAloudHUDWindow::orderFrontRegardless() { panel_->orderFrontRegardless(); }
void ReadAloudHUDWindow::orderOut() { panel_->orderOut(); }
bool ReadAloudHUDWindow::isVisible() const { return panel_->isOnScreen(); }

// The frame source is made once per process, when first needed, and is called on each request.
std::optional<platform::ui::Rect> ReadAloudHUDWindow::mainScreenVisibleFrame() const {
    static const NoSelectionToast::VisibleFrame frame = NoSelectionToast::primaryScreenVisibleFrame();
    return frame();
}

// Each factory call copies `dependencies` into the new window, so whatever they refer to must
// outlive every HUD made with it.
ReadAloudHUD::PanelFactory qtReadAloudHUDPanel(ReadAloudHUDContent::Dependencies dependencies) {
    return [dependencies](ReadAloudHUD& hud) { return std::make_unique<ReadAloudHUDWindow>(hud, dependencies); };
}

// A dynamic_cast to a reference throws std::bad_cast if the HUD's panel came from another factory.
ReadAloudHUDWindow& qtWindowOf(ReadAloudHUD& hud) { return dynamic_cast<ReadAloudHUDWindow&>(hud.panel()); }

}  // namespace parlowen
