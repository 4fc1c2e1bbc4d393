/*
 * Builds the Listen Later window host around a ListenLaterContent view and places that window on
 * each show. The constructor fixes sizes and joins all desktops, and it falls back to the primary
 * screen's available area when no visible-frame source is given. show() converts Qt's top-left
 * rects into bottom-left ones relative to the primary screen, lets ListenLaterPlacement pick the
 * frame, then converts back and applies it. hasShownThisLaunch_ is the only placement state
 * carried between calls.
 */
#include "Parlowen/listenlater/window/views/ListenLaterWindowController.h"

#include <cmath>

#include <QGuiApplication>
#include <QScreen>

#include "Parlowen/listenlater/window/ListenLaterPlacement.h"
#include "platform/ui/AllDesktops.h"
#include "platform/ui/WindowHost.h"

namespace parlowen {

using platform::ui::Rect;

namespace {

Rect toRect(const QRect& r) { return {double(r.x()), double(r.y()), double(r.width()), double(r.height())}; }

QRect toQRect(const Rect& r) {
    // lround rounds halves away from zero, so a placement x of 10.5 lands on pixel 11 and 10.4 on
    // pixel 10.
    return QRect(int(std::lround(r.x)), int(std::lround(r.y)), int(std::lround(r.width)), int(std::lround(r.height)));
}

// The primary screen's geometry, the origin of the bottom-left coordinates.
Rect primaryGeometry() {
    if (QScreen* screen = QGuiApplication::primaryScreen()) return toRect(screen->geometry());
    // With no primary screen, this zero Rect becomes the origin for the coordinate conversions in
    // show().
    return {};
}

}  // namespace

ListenLaterWindowController::ListenLaterWindowController(Dependencies deps)
    : activate_(std::move(deps.activate)), visibleFrame_(std::move(deps.visibleFrame)) {
    window_ = std::make_unique<platform::ui::WindowHost>(
        "Listen Later", platform::ui::WindowHost::Options{.size = {int(ListenLaterPlacement::kWidth),
                                                                   int(ListenLaterPlacement::kHeight)}});
    window_->setObjectName("listenLaterWindow");
    platform::ui::joinAllDesktops(*window_);
    window_->setMinimumSize(int(ListenLaterPlacement::kMinimumWidth), int(ListenLaterPlacement::kMinimumHeight));
    content_ = new ListenLaterContent(std::move(deps.content));
    window_->setContent(content_);
    window_->resize(int(ListenLaterPlacement::kWidth), int(ListenLaterPlacement::kHeight));
    // A null source is replaced here so show() can call it unconditionally; it still yields
    // nullopt when there is no primary screen.
    if (!visibleFrame_)
        visibleFrame_ = []() -> std::optional<QRect> {
            if (QScreen* screen = QGuiApplication::primaryScreen()) return screen->availableGeometry();
            return std::nullopt;
        };
}

ListenLaterWindowController::~ListenLaterWindowController() = default;

void ListenLaterWindowController::show() {
    if (activate_) activate_();
    const Rect screen = primaryGeometry();
    std::optional<Rect> visible;
    if (auto frame = visibleFrame_()) visible = platform::ui::toBottomLeft(toRect(*frame), screen);
    const QRect now(window_->pos(), window_->size());
    const auto placement =
        ListenLaterPlacement::forShow(!hasShownThisLaunch_, platform::ui::toBottomLeft(toRect(now), screen), visible);
    hasShownThisLaunch_ = true;
    if (placement.maximumContentSize)
        window_->setMaximumSize(int(placement.maximumContentSize->width), int(placement.maximumContentSize->height));
    const QRect target = toQRect(platform::ui::toTopLeft(placement.frame, screen));
    // A screen lower than the minimum height still gets the whole window on it.
    if (target.height() < window_->minimumHeight())
        window_->setMinimumHeight(target.height());
    window_->resize(target.size());
    window_->move(target.topLeft());
    window_->showAndActivate();
    log_.info("listen-later window show frame={}", rectText(placement.frame));
}

}  // namespace parlowen
