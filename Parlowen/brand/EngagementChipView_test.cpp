/*
 * Checks the chip view on NightSurface, a widget filled with brandNight. The tests cover four
 * things: the fixed texts under a German locale, one tap for each click or Space press, the red
 * accent's colours together with the accessible name, and a screenshot of one chip for each theme
 * plus a red one.
 */
#include "Parlowen/brand/EngagementChipView.h"

#include <clocale>

#include <QAccessible>
#include <QLabel>
#include <QLocale>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "Parlowen/services/look/BrandColors.h"
#include "Parlowen/brand/testing/BrandViewsFixture.h"
#include "Parlowen/services/look/ThemePalette.h"
#include "platform/ui/Contrast.h"
#include "platform/ui/testing/ScreenshotDir.h"
#include "platform/ui/testing/ScreenshotFixture.h"
#include "platform/ui/ThemeScope.h"

namespace parlowen {
namespace {

using platform::ui::toQColor;
using M = WordMilestone;

using testsupport::kShots;

QString textOf(QWidget* chip, const char* name) {
    auto* label = chip->findChild<QLabel*>(name);
    return label ? label->text() : QStringLiteral("<none>");
}

// The read-aloud panel's dark surface.
class NightSurface : public QWidget {
public:
    // Without autoFillBackground the Window colour would not be painted, and the translucent
    // capsule would not be shown over brandNight.
    NightSurface() {
        setAutoFillBackground(true);
        QPalette p = palette();
        p.setColor(QPalette::Window, toQColor(brandNight()));
        setPalette(p);
    }
};

// Changes both Qt's default locale and the C locale to German, whose number grouping differs from
// the fixed texts, then checks that every title keeps its commas.
TEST(EngagementChipViewTest, ShowsTheFixedTextsInAnyLocale) {
    const QLocale before;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    // Copies the current locale name before the next setlocale call, because that call can
    // overwrite the string the returned pointer refers to.
    const std::string cLocale = std::setlocale(LC_ALL, nullptr);
    std::setlocale(LC_ALL, "de_DE.UTF-8");  // where the machine has it
    const std::pair<EngagementChip, const char*> cases[] = {
        {EngagementChip::milestone(M::hundred), "100 words!"},
        {EngagementChip::milestone(M::thousand), "1,000 words!"},
        {EngagementChip::milestone(M::tenThousand), "10,000 words!"},
        {EngagementChip::milestone(M::hundredThousand), "100,000 words!"},
        {EngagementChip::milestone(M::halfMillion), "500,000 words!"},
        {EngagementChip::milestone(M::million), "1,000,000 words!"},
        {EngagementChip::weeklyReport(), "Your week is ready"},
    };
    for (const auto& [chip, title] : cases) {
        EngagementChipView view(chip, Qt::red, [] {});
        EXPECT_EQ(textOf(&view, "title"), title);
        EXPECT_EQ(textOf(&view, "dot"), QString::fromUtf8("·"));
        // operator== ignores reached for weekly chips, so this comparison depends only on the
        // kind.
        EXPECT_EQ(textOf(&view, "action"), chip == EngagementChip::weeklyReport() ? "Open report" : "See your week");
        EXPECT_EQ(view.toolTip(), "Open your week with Quon");
    }
    // EXPECT failures do not return early, so both locales are always restored here.
    std::setlocale(LC_ALL, cLocale.c_str());
    QLocale::setDefault(before);
}

// Clicks the centre of the title, then a point 3 points in from the right edge at mid-height,
// which lies inside the 10-point right margin, then presses Space.
TEST(EngagementChipViewTest, OneClickOrSpaceTapsOnce) {
    int taps = 0;
    NightSurface panel;
    auto* box = new QVBoxLayout(&panel);
    auto* chip = new EngagementChipView(EngagementChip::milestone(M::thousand), Qt::red, [&] { ++taps; });
    box->addWidget(chip);
    panel.show();
    // Lets show and layout finish so that the label geometry used below is in place.
    platform::ui::testing::settle();

    // On a text, on the padding: the whole capsule is the button.
    brandtest::clickAt(chip, chip->findChild<QLabel*>("title")->geometry().center());
    EXPECT_EQ(taps, 1);
    brandtest::clickAt(chip, QPointF(chip->width() - 3, chip->height() / 2.0));
    EXPECT_EQ(taps, 2);
    brandtest::pressKey(chip, Qt::Key_Space);
    EXPECT_EQ(taps, 3);
}

TEST(EngagementChipViewTest, ARedAccentTintsTheCapsuleAndTheTextsStayWhite) {
    NightSurface panel;
    auto* box = new QVBoxLayout(&panel);
    auto* chip = new EngagementChipView(EngagementChip::weeklyReport(), QColor(255, 0, 0), [] {});
    box->addWidget(chip);
    panel.resize(260, 60);
    panel.show();
    platform::ui::testing::settle();

    EXPECT_EQ(chip->fillColor(), QColor::fromRgbF(1, 0, 0, 0.2f));
    EXPECT_EQ(chip->outlineColor(), QColor::fromRgbF(1, 0, 0, 0.45f));
    const std::pair<const char*, double> whites[] = {{"title", 0.92}, {"dot", 0.4}, {"action", 0.65}};
    for (const auto& [name, opacity] : whites) {
        const QColor c = chip->findChild<QLabel*>(name)->palette().color(QPalette::WindowText);
        // RGB and alpha are checked separately: the colour must be exactly white, while alpha gets
        // a 0.01 tolerance because QColor stores it quantised.
        EXPECT_EQ(c.rgb(), QColor(Qt::white).rgb()) << name;
        EXPECT_NEAR(c.alphaF(), opacity, 0.01) << name;
    }
    // The fill, drawn over the night surface, between the title and the edge.
    const QImage shot = chip->grab().toImage();
    // x = 4 falls inside the 10-point left margin, where only the fill is drawn; the point is
    // scaled because the grabbed image is in device pixels.
    const QColor drawn = shot.pixelColor(QPoint(4, chip->height() / 2) * shot.devicePixelRatio());
    const QColor expected =
        toQColor(platform::ui::composite(platform::ui::Color{1, 0, 0, 0.2}, brandNight()));
    EXPECT_NEAR(drawn.red(), expected.red(), 3);
    EXPECT_NEAR(drawn.green(), expected.green(), 3);
    EXPECT_NEAR(drawn.blue(), expected.blue(), 3);

    auto* accessible = QAccessible::queryAccessibleInterface(chip);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->text(QAccessible::Name), "Your week is ready, Open report");
    EXPECT_EQ(accessible->childCount(), 0);
}

TEST(EngagementChipViewTest, ReadsOnThePanelSurfaceInEveryAccentAndRed) {
    NightSurface panel;
    auto* box = new QVBoxLayout(&panel);
    box->setContentsMargins(16, 16, 16, 16);
    box->setSpacing(10);
    std::vector<std::string> names;
    int i = 0;
    for (Theme theme : allCases<Theme>()) {
        // Even indices get a halfMillion milestone and odd ones the weekly report, so both kinds
        // appear across the themes.
        auto* chip = new EngagementChipView(i % 2 ? EngagementChip::weeklyReport()
                                                  : EngagementChip::milestone(M::halfMillion),
                                            toQColor(palette(theme).accent), [] {});
        chip->setObjectName(QString::fromStdString("chip_" + std::string(rawValue(theme))));
        names.push_back(chip->objectName().toStdString());
        box->addWidget(chip, 0, Qt::AlignLeft);
        ++i;
    }
    auto* red = new EngagementChipView(EngagementChip::milestone(M::million), Qt::red, [] {});
    red->setObjectName("chip_red");
    names.push_back("chip_red");
    box->addWidget(red, 0, Qt::AlignLeft);
    panel.resize(320, 260);
    platform::ui::testing::expectScreenshot(&panel, kShots / "engagement-chips.png", names);
}

}  // namespace
}  // namespace parlowen
