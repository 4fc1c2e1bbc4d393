#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QRect>

#include "Parlowen/listenlater/window/views/ListenLaterContent.h"
#include "platform/log/Log.h"

namespace platform::ui {
class WindowHost;
}

namespace parlowen {

// The Listen Later window (540 × 440, at least 460 × 320, "Listen Later"):
// built once with its content and kept when closed. `show` brings it up at
// the top-right corner of the screen the first time, and later where the
// user left it, shortened only when the screen became too low for it.
class ListenLaterWindowController {
public:
    struct Dependencies {
        ListenLaterContent::Dependencies content;
        // Raises the application above the others.
        std::function<void()> activate;
        // The main screen's visible frame in Qt's coordinates, none without a
        // screen; absent: the primary screen's available geometry.
        std::function<std::optional<QRect>()> visibleFrame;
    };

    explicit ListenLaterWindowController(Dependencies deps);
    ~ListenLaterWindowController();

    void show();

    platform::ui::WindowHost* window() const { return window_.get(); }
    ListenLaterContent* content() const { return content_; }
    bool hasShownThisLaunch() const { return hasShownThisLaunch_; }

private:
    std::unique_ptr<platform::ui::WindowHost> window_;
    ListenLaterContent* content_ = nullptr;
    std::function<void()> activate_;
    std::function<std::optional<QRect>()> visibleFrame_;
    bool hasShownThisLaunch_ = false;
    platform::Logger log_{"com.kelvatrum.Parlowen", "listen-later-window"};
};

}  // namespace parlowen
