#pragma once

// Where the Listen Later window goes when it is shown, as a plain function
// over rectangles in bottom-left coordinates (origin at the bottom-left, y
// growing upwards), so a first show and later shows can be tested on any
// screen size.

#include <optional>
#include <string>

#include "platform/ui/Coordinates.h"

namespace parlowen {

struct ListenLaterPlacement {
    static constexpr double kWidth = 540;
    static constexpr double kHeight = 440;
    static constexpr double kMinimumWidth = 460;
    static constexpr double kMinimumHeight = 320;
    static constexpr double kMaximumFloorWidth = 800;
    static constexpr double kMaximumFloorHeight = 320;
    static constexpr double kScreenMargin = 64;
    static constexpr double kCornerInset = 32;

    struct Size {
        double width = 0;
        double height = 0;
        friend bool operator==(const Size&, const Size&) = default;
    };

    platform::ui::Rect frame;
    // Set when there is a screen.
    std::optional<Size> maximumContentSize;

    // `frame` is the window's frame now; `visibleFrame` the main screen's
    // visible frame, none without a screen. A first show sets 540 × 440 at
    // the top-right corner (32 inside); a later show keeps the user's frame
    // and only shortens a window taller than the screen allows, keeping its
    // top edge.
    static ListenLaterPlacement forShow(bool firstShow, const platform::ui::Rect& frame,
                                        const std::optional<platform::ui::Rect>& visibleFrame);

    friend bool operator==(const ListenLaterPlacement&, const ListenLaterPlacement&) = default;
};

// "{{x, y}, {width, height}}", the way the log has always written frames.
std::string rectText(const platform::ui::Rect& rect);

}  // namespace parlowen
