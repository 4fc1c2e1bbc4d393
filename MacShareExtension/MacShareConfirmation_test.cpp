/*
 * Checks the confirmation view that follows a MacShareViewModel's state. Labels are found by their
 * object names, and the symbol label exposes its symbol name and tint as properties. One test
 * walks the working, failure and success states and checks their symbol, tint, title and whether
 * the message shows. The other renders every theme in every state against stored screenshots and
 * checks that no visible label is cut short.
 */
#include "MacShareExtension/MacShareConfirmation.h"

#include <QLabel>

#include <gtest/gtest.h>

#include "Parlowen/model/Theme.h"
#include "Parlowen/services/look/ThemePalette.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/ui/Animations.h"
#include "platform/ui/Palette.h"
#include "platform/ui/testing/ScreenshotDir.h"
#include "platform/ui/testing/ScreenshotFixture.h"
#include "platform/ui/ThemeScope.h"

namespace parlowen {
namespace {

using State = MacShareViewModel::State;
using testsupport::kShots;

QString text(QWidget* root, const char* name) { return root->findChild<QLabel*>(name)->text(); }
// The view is never put on screen, so isVisible would be false for every label; !isHidden tells
// only whether the view itself hid the label.
bool shown(QWidget* root, const char* name) { return !root->findChild<QLabel*>(name)->isHidden(); }

class MacShareConfirmationTest : public ::testing::Test {
protected:
    platform::ui::AnimationsOff noAnimations;
    // Every view model in these tests is built on this executor.
    platform::ManualExecutor executor;
};

// A model starts in the working state: an upward arrow in the accent colour, with no message. A
// failure switches to an orange triangle and shows the message; success gives a green checkmark
// and hides the message.
TEST_F(MacShareConfirmationTest, EachStateShowsItsSymbolTitleAndOnlyAFailureItsMessage) {
    auto model = std::make_shared<MacShareViewModel>(executor);
    MacShareConfirmation view(model);
    EXPECT_EQ(view.size(), QSize(320, 220));
    // The expected tints come from the palette the view itself resolves, so the checks hold under
    // whatever theme is active.
    const auto palette = platform::ui::ThemeScope::resolve(&view);
    const auto system = platform::ui::systemColors(palette);
    auto tint = [&] { return view.findChild<QLabel*>("shareConfirmationSymbol")->property("symbolTint").value<QColor>(); };
    auto symbol = [&] { return view.findChild<QLabel*>("shareConfirmationSymbol")->property("symbolName").toString(); };

    EXPECT_EQ(symbol(), "arrow.up.circle");
    EXPECT_EQ(tint(), platform::ui::toQColor(palette.accent));
    EXPECT_EQ(text(&view, "shareConfirmationTitle"), QString::fromUtf8("Adding to Quon\u2026"));
    EXPECT_FALSE(shown(&view, "shareConfirmationMessage"));

    model->finish(State::failure("The disk is full."));
    EXPECT_EQ(symbol(), "exclamationmark.triangle.fill");
    EXPECT_EQ(tint(), platform::ui::toQColor(system.orange));
    EXPECT_EQ(text(&view, "shareConfirmationTitle"), "Couldn't add to Quon");
    EXPECT_TRUE(shown(&view, "shareConfirmationMessage"));
    EXPECT_EQ(text(&view, "shareConfirmationMessage"), "The disk is full.");

    // Success is checked on a second model and view, starting again from the working state.
    auto success = std::make_shared<MacShareViewModel>(executor);
    MacShareConfirmation done(success);
    success->finish(State::success());
    EXPECT_EQ(done.findChild<QLabel*>("shareConfirmationSymbol")->property("symbolName").toString(),
              "checkmark.circle.fill");
    EXPECT_EQ(done.findChild<QLabel*>("shareConfirmationSymbol")->property("symbolTint").value<QColor>(),
              platform::ui::toQColor(system.green));
    EXPECT_EQ(text(&done, "shareConfirmationTitle"), "Added to Quon");
    EXPECT_FALSE(shown(&done, "shareConfirmationMessage"));
}

TEST_F(MacShareConfirmationTest, EveryThemeAndStateIsReadable) {
    // The failure message is long, so the screenshots also cover a message that wraps.
    const std::vector<std::pair<std::string, State>> states = {
        {"working", State::working()},
        {"success", State::success()},
        {"failure", State::failure("The operation couldn't be completed because the folder is not writable.")}};
    for (Theme theme : allCases<Theme>()) {
        for (const auto& [name, state] : states) {
            SCOPED_TRACE(std::string(rawValue(theme)) + " " + name);
            auto model = std::make_shared<MacShareViewModel>(executor);
            QWidget window;
            window.setObjectName("sharePanel");
            // The palette is set on the parent window before the view is made, so the view
            // resolves the theme under test.
            setThemePalette(&window, palette(theme));
            auto* view = new MacShareConfirmation(model, &window);
            // The window takes the view's size, so each screenshot frames only the panel.
            window.setFixedSize(view->size());
            model->finish(state);
            std::vector<std::string> names{"shareConfirmation/shareConfirmationSymbol",
                                           "shareConfirmation/shareConfirmationTitle"};
            // The message label is compared only in the failure state, the one state where the
            // view shows it.
            if (name == "failure") names.push_back("shareConfirmation/shareConfirmationMessage");
            platform::ui::testing::expectScreenshot(
                &window, kShots / ("share-" + std::string(rawValue(theme)) + "-" + name + ".png"), names);
            for (const char* label : {"shareConfirmationTitle", "shareConfirmationMessage"}) {
                auto* l = view->findChild<QLabel*>(label);
                if (l->isVisible()) {
                    // A label whose height is below what heightForWidth asks at its width would
                    // clip its wrapped text.
                    EXPECT_GE(l->height(), l->heightForWidth(l->width())) << label << " is cut";
                }
            }
        }
    }
}

}  // namespace
}  // namespace parlowen
