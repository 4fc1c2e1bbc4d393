/*
 * Checks the layout numbers directly, then the widget's drawing by rendering it into transparent
 * images. It tests pixels for the empty and filled cases, then compares one screenshot per theme.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include "Parlowen/services/look/ThemePalette.h"
#include "Parlowen/services/views/WaveformBarView.h"
#include "Parlowen/services/views/WaveformLayout.h"
#include "platform/ui/Animations.h"
#include "platform/ui/testing/ScreenshotDir.h"
#include "platform/ui/testing/ScreenshotFixture.h"
#include "platform/ui/Surfaces.h"
#include "platform/ui/ThemeScope.h"

namespace parlowen {
namespace {

using testsupport::kShots;

TEST(WaveformLayout, BarsShareTheWidthAndAreMaxOfMinHeightAndScaledSample) {
    // 4 bars over 100 points with 2 points between them: (100 - 6) / 4 = 23.5 wide.
    const auto bars = waveformBars({0.0f, 0.05f, 0.5f, 1.5f}, 100, 22, 2, 2);
    ASSERT_EQ(bars.size(), 4u);
    struct Expected {
        double x, height;
    };
    // x steps by 23.5 + 2 = 25.5. Heights come from 0 x 22 = 0 raised to 2, 1.1 raised to 2, 0.5 x
    // 22 = 11, and 1.5 x 22 = 33.
    const Expected expected[] = {{0, 2}, {25.5, 2}, {51, 11}, {76.5, 33}};
    for (std::size_t i = 0; i < bars.size(); ++i) {
        EXPECT_DOUBLE_EQ(bars[i].width, 23.5) << i;
        EXPECT_DOUBLE_EQ(bars[i].x, expected[i].x) << i;
        EXPECT_DOUBLE_EQ(bars[i].height, expected[i].height) << i;
        // The centre is height / 2 = 11 for every bar, including the 33-high one whose y is -5.5.
        EXPECT_DOUBLE_EQ(bars[i].y + bars[i].height / 2, 11) << "vertically centred " << i;
    }
    // 0.05 x 22 = 1.1 is below the minimum: exactly minHeight. 1.5 is not clamped.
    EXPECT_LT(bars[3].y, 0) << "taller than the view";
    EXPECT_TRUE(waveformBars({}, 100, 22, 2, 2).empty());
    // One bar has no gaps: (10 - 0) / 1 = 10.
    EXPECT_DOUBLE_EQ(waveformBars({0.5f}, 10, 22, 2, 2)[0].width, 10) << "one bar takes the whole width";
    // (2 - 2 x 2) / 3 is negative and is clamped to 0.
    EXPECT_DOUBLE_EQ(waveformBars({1, 1, 1}, 2, 22, 2, 2)[0].width, 0) << "spacing wider than the view";
}

QImage render(WaveformBarView& view) {
    // Starting transparent means any non-zero alpha can only come from the bars.
    QImage image(view.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    view.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);  // no background
    return image;
}

TEST(WaveformBarView, DrawsBarsInTheAccentAndNothingWithoutSamples) {
    // With animations off, setSamples sets progress 1 at once, so the render shows the final bars
    // and not an eased frame.
    platform::ui::AnimationsOff noAnimations;
    const platform::ui::Color accent = duskPalette().accent.opacity(0.85);
    WaveformBarView view({}, accent, 2, 2);
    view.resize(120, 22);
    const QImage empty = render(view);
    bool anything = false;
    for (int y = 0; y < empty.height(); ++y)
        for (int x = 0; x < empty.width(); ++x) anything = anything || empty.pixelColor(x, y).alpha() != 0;
    EXPECT_FALSE(anything) << "no samples, nothing drawn";

    view.setSamples({0.1f, 0.9f, 0.4f, 1.0f, 0.0f, 0.6f});
    const QImage bars = render(view);
    // Six bars in 120 are (120 - 10) / 6 = 18.33 wide. The second spans x 20.33 to 38.67, and at
    // 0.9 x 22 = 19.8 high it covers y 1.1 to 20.9.
    const QColor middleOfSecondBar = bars.pixelColor(30, 11);
    // An accent at 0.85 opacity gives alpha near 217.
    EXPECT_GT(middleOfSecondBar.alpha(), 200);
    EXPECT_EQ(bars.pixelColor(30, 1).alpha() > 0, true) << "a 0.9 bar reaches near the top";
    // The fifth bar, value 0, spans x 81.33 to 99.67 and stays 2 high around y 11, so row 1 is
    // empty and row 11 is filled.
    EXPECT_EQ(bars.pixelColor(90, 1).alpha(), 0) << "a zero bar stays at its minimum height";
    EXPECT_GT(bars.pixelColor(90, 11).alpha(), 0);

    for (Theme theme : allCases<Theme>()) {
        const ThemePalette& themed = palette(theme);
        platform::ui::ThemedBackground strip;
        platform::ui::ThemeScope::apply(&strip, themed);
        strip.resize(200, 40);
        auto* wave = new WaveformBarView({0.2f, 0.5f, 0.8f, 1.0f, 0.7f, 0.4f, 0.1f, 0.0f, 0.3f, 0.6f, 0.9f, 0.5f},
                                         themed.accent.opacity(0.85), 2, 2, &strip);
        // Twelve bars in 180 with 2 between them are (180 - 22) / 12 = 13.17 wide each.
        wave->setGeometry(10, 9, 180, 22);
        platform::ui::testing::expectScreenshot(&strip, kShots / ("waveform-" + std::string(rawValue(theme)) + ".png"),
                                                {"waveform"});
    }
}

}  // namespace
}  // namespace parlowen
