#pragma once

// The read-aloud panel's window on Qt: a keyable floating panel (above other
// windows, shown without taking the focus, taking it when clicked into) of
// 520 x 272 with the content filling it.

#include <memory>

#include "Parlowen/readaloud/ReadAloudHUD.h"
#include "Parlowen/readaloud/views/ReadAloudHUDContent.h"

namespace platform::ui {
class CloseInterceptor;
class KeyablePanel;
}

namespace parlowen {

class ReadAloudHUDWindow final : public ReadAloudHUDPanel {
public:
    ReadAloudHUDWindow(ReadAloudHUD& hud, ReadAloudHUDContent::Dependencies dependencies);
    ~ReadAloudHUDWindow() override;

    double width() const override;
    double height() const override;
    void setTopLeft(platform::ui::Point topLeft) override;
    void orderFrontRegardless() override;
    void orderOut() override;
    bool isVisible() const override;
    std::optional<platform::ui::Rect> mainScreenVisibleFrame() const override;

    platform::ui::KeyablePanel& panel() const { return *panel_; }
    ReadAloudHUDContent& content() const { return *content_; }
    // The close button's path (also the window manager's close request).
    void close();

private:
    ReadAloudHUD& hud_;
    std::unique_ptr<platform::ui::KeyablePanel> panel_;
    ReadAloudHUDContent* content_;
    std::unique_ptr<platform::ui::CloseInterceptor> closeInterceptor_;
};

// The factory that gives a ReadAloudHUD its Qt window; what `dependencies`
// refers to must outlive the HUD.
ReadAloudHUD::PanelFactory qtReadAloudHUDPanel(ReadAloudHUDContent::Dependencies dependencies);

// The Qt window of a HUD made with that factory.
ReadAloudHUDWindow& qtWindowOf(ReadAloudHUD& hud);

}  // namespace parlowen
