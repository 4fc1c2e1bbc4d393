/*
 * Computes where the Listen Later window goes when shown and how large its content may grow, from
 * its current frame and the screen's visible frame if there is one, in bottom-left coordinates.
 * rectText formats a frame for the log.
 */
#include "Parlowen/listenlater/window/ListenLaterPlacement.h"

#include <algorithm>

#include <fmt/format.h>

namespace parlowen {

ListenLaterPlacement ListenLaterPlacement::forShow(bool firstShow, const platform::ui::Rect& current,
                                                   const std::optional<platform::ui::Rect>& visible) {
    ListenLaterPlacement out{current, std::nullopt};
    auto& f = out.frame;
    if (visible)
        out.maximumContentSize = Size{std::max(visible->width - kScreenMargin, kMaximumFloorWidth),
                                      std::max(visible->height - kScreenMargin, kMaximumFloorHeight)};
    if (firstShow) {
        f.width = kWidth;
        f.height = kHeight;
        if (visible) {
            if (visible->height - kScreenMargin < f.height) f.height = visible->height - kScreenMargin;
            f.x = visible->x + visible->width - f.width - kCornerInset;
            f.y = visible->y + visible->height - f.height - kCornerInset;
        }
    } else if (visible && visible->height - kScreenMargin < f.height) {
        // In bottom-left coordinates the top edge is y + height, so y is moved down by as much as
        // the height shrinks.
        const double top = f.y + f.height;
        f.height = visible->height - kScreenMargin;
        f.y = top - f.height;
    }
    return out;
}

std::string rectText(const platform::ui::Rect& r) {
    // Doubled braces print as literal braces, and :g drops trailing zeros, so 868.0 prints as 868.
    return fmt::format("{{{{{:g}, {:g}}}, {{{:g}, {:g}}}}}", r.x, r.y, r.width, r.height);
}

}  // namespace parlowen
