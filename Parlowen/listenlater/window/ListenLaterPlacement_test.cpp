/*
 * Checks forShow on a 1440 × 900 screen, on low and narrow screens, on later shows and with no
 * screen, and checks the log text of a placed frame.
 */
#include "Parlowen/listenlater/window/ListenLaterPlacement.h"

#include <gtest/gtest.h>

namespace parlowen {
namespace {

using platform::ui::Rect;
using Size = ListenLaterPlacement::Size;

TEST(ListenLaterPlacement, FirstShowSitsAtTheTopRightCorner) {
    const Rect visible{0, 0, 1440, 900};
    auto p = ListenLaterPlacement::forShow(true, {100, 100, 700, 700}, visible);
    // The right and top edges sit 32 inside the screen's, giving x 868 and y 428.
    EXPECT_EQ(p.frame, (Rect{1440 - 540 - 32, 900 - 440 - 32, 540, 440}));
    EXPECT_EQ(p.maximumContentSize, (Size{1376, 836}));
    EXPECT_EQ(rectText(p.frame), "{{868, 428}, {540, 440}}");
}

TEST(ListenLaterPlacement, LowAndNarrowScreens) {
    const struct {
        Rect visible;
        double height;
        Size maximum;
    } cases[] = {
        {{0, 0, 1440, 400}, 336, {1376, 336}},
        {{0, 0, 1440, 360}, 296, {1376, 320}},
        {{0, 0, 800, 900}, 440, {800, 836}},
    };
    for (const auto& c : cases) {
        // The empty current frame shows that a first show on a screen ignores the old frame
        // entirely.
        auto p = ListenLaterPlacement::forShow(true, {}, c.visible);
        EXPECT_EQ(p.frame.height, c.height);
        EXPECT_EQ(p.maximumContentSize, c.maximum);
        // The visible frame starts at y 0, so the top edge is 32 below its height; on the 400-high
        // screen that is y 32 with height 336.
        EXPECT_EQ(p.frame.y + p.frame.height, c.visible.height - 32);
    }
}

TEST(ListenLaterPlacement, LaterShowsKeepTheUsersFrameAndOnlyShortenIt) {
    const Rect moved{50, 60, 700, 500};
    EXPECT_EQ(ListenLaterPlacement::forShow(false, moved, Rect{0, 0, 1440, 900}).frame, moved);
    // The screen became lower: the top edge stays.
    auto p = ListenLaterPlacement::forShow(false, moved, Rect{0, 0, 1440, 400});
    // The old top edge is 60 + 500 = 560; the height becomes 400 − 64 = 336.
    EXPECT_EQ(p.frame, (Rect{50, 560 - 336, 700, 336}));
}

TEST(ListenLaterPlacement, NoScreenStillSetsTheFirstSize) {
    auto p = ListenLaterPlacement::forShow(true, {10, 20, 100, 100}, std::nullopt);
    // With no screen, the first size still applies but the old position stays.
    EXPECT_EQ(p.frame, (Rect{10, 20, 540, 440}));
    EXPECT_EQ(p.maximumContentSize, std::nullopt);
    EXPECT_EQ(ListenLaterPlacement::forShow(false, {10, 20, 700, 900}, std::nullopt).frame, (Rect{10, 20, 700, 900}));
}

}  // namespace
}  // namespace parlowen
