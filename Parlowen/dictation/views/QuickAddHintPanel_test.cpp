/*
 * Tests run a real controller over a fixture settings store. A ManualExecutor serves as the main
 * executor, so delayed dismissals fire only when advance is called. The recent-words provider
 * returns the current `recent` each time the panel shows. Each test drives the panel by named
 * children, synthetic key events and clicks, then checks the saved hint list, visibility, focus
 * and model state.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>

#include "Parlowen/dictation/views/QuickAddHintPanelController.h"
#include "Parlowen/dictation/views/QuickAddHintView.h"
#include "Parlowen/services/settings/testing/SettingsFixture.h"
#include "Parlowen/services/look/ThemePalette.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/ui/Animations.h"
#include "platform/ui/Buttons.h"
#include "platform/ui/Finders.h"
#include "platform/ui/testing/ScreenshotDir.h"
#include "platform/ui/testing/ScreenshotFixture.h"
#include "platform/ui/testing/UnnamedControls.h"
#include "platform/ui/ThemeScope.h"

namespace {

using parlowen::QuickAddHintPanelController;
using platform::ui::findAllNamed;
using platform::ui::findNamed;
using Strings = std::vector<std::string>;

using testsupport::kShots;

// Press and release go straight to the target widget, with no focus lookup or event loop involved.
void pressKey(QWidget* target, int key) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
    QApplication::sendEvent(target, &release);
}

class QuickAddHintPanelTest : public settingstest::StoreTest {
protected:
    // The store starts with one hint, so the add and duplicate checks compare against
    // {"Parlowen"}.
    void SetUp() override { prefs->dictationContextualPhrases.set({"Parlowen"}); }

    QWidget* panel() const { return controller.panel(); }
    QLineEdit* field() const { return findNamed<QLineEdit>(panel(), "entryField"); }
    QPushButton* button(std::string_view name) const { return findNamed<QPushButton>(panel(), name); }
    bool shown(std::string_view name) const { return findNamed(panel(), name)->isVisibleTo(panel()); }
    Strings hints() const { return prefs->dictationContextualPhrases(); }
    // Types into the cleared entry field key by key.
    void type(const QString& text) {
        field()->clear();
        for (const QChar c : text) {
            // Key code 0 with text attached makes the line edit insert the character as typed
            // input, which updates the model entry through the binding.
            QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
            QApplication::sendEvent(field(), &press);
        }
    }
    Strings recentButtonTexts(std::size_t row) const {
        const auto rows = findAllNamed(panel(), "recentWordRow");
        Strings out;
        for (auto* b : findAllNamed(rows.at(row), "recentWord"))
            out.push_back(static_cast<QPushButton*>(b)->text().toStdString());
        return out;
    }

    // Members initialise in declaration order: prefs must exist before controller, which
    // dereferences it. The provider lambda reads `recent` at each show, not at construction.
    platform::ui::AnimationsOff noAnimations;
    platform::ManualExecutor main;
    std::unique_ptr<parlowen::PreferencesStore> prefs = open();
    Strings recent;
    QuickAddHintPanelController controller{*prefs, [this] { return recent; }, main};
};

TEST_F(QuickAddHintPanelTest, ReturnAddsTheTypedWordOnceAndTheAddButtonFollowsTheEntry) {
    controller.show();
    EXPECT_TRUE(controller.isVisible());
    EXPECT_TRUE(field()->placeholderText().startsWith("e.g. "));
    EXPECT_FALSE(shown("confirmation"));
    EXPECT_FALSE(button("addButton")->isEnabled());

    // An entry of only spaces fails canAdd, so Add stays disabled and Return adds nothing.
    type("   ");
    EXPECT_FALSE(button("addButton")->isEnabled());
    pressKey(field(), Qt::Key_Return);
    EXPECT_EQ(hints(), Strings{"Parlowen"});
    EXPECT_FALSE(shown("confirmation"));

    // The model entry keeps the surrounding spaces, but the stored hint is "Kubernetes" without
    // them.
    type("  Kubernetes ");
    EXPECT_EQ(controller.model().entry(), "  Kubernetes ");
    EXPECT_TRUE(button("addButton")->isEnabled());
    pressKey(field(), Qt::Key_Return);
    EXPECT_EQ(hints(), (Strings{"Parlowen", "Kubernetes"}));
    EXPECT_TRUE(shown("confirmation"));
    EXPECT_EQ(findNamed<QLabel>(panel(), "confirmation/confirmationText")->text().toStdString(),
              "Added \u201CKubernetes\u201D to Recognition Hints.");
    EXPECT_EQ(field()->text(), "  Kubernetes ");  // adding leaves the entry

    // A duplicate leaves the hint list unchanged and only swaps the confirmation text.
    button("addButton")->click();  // the same word again
    EXPECT_EQ(hints(), (Strings{"Parlowen", "Kubernetes"}));
    EXPECT_EQ(findNamed<QLabel>(panel(), "confirmationText")->text().toStdString(),
              "\u201CKubernetes\u201D is already in your hints.");
}

TEST_F(QuickAddHintPanelTest, ConfirmationClosesThePanelAndClosingClearsTheEntry) {
    controller.show();
    type("Kubernetes");
    button("addButton")->click();
    // 699 ms then 1 ms pins the dismissal to exactly 700 ms after the add.
    main.advance(platform::milliseconds(699));
    EXPECT_TRUE(controller.isVisible());
    main.advance(platform::milliseconds(1));
    EXPECT_FALSE(controller.isVisible());
    EXPECT_EQ(controller.model().entry(), "");
    EXPECT_EQ(field()->text(), "");
    EXPECT_EQ(controller.model().lastAddedConfirmation(), std::nullopt);

    controller.show();
    EXPECT_FALSE(shown("confirmation"));
}

TEST_F(QuickAddHintPanelTest, CancelAndEscapeClose) {
    controller.show();
    type("draft");
    button("cancelButton")->click();
    EXPECT_FALSE(controller.isVisible());
    EXPECT_EQ(controller.model().entry(), "");

    controller.show();
    type("draft");
    pressKey(field(), Qt::Key_Escape);
    EXPECT_FALSE(controller.isVisible());
    EXPECT_EQ(field()->text(), "");
    EXPECT_EQ(hints(), Strings{"Parlowen"});

    // Closed by hand before the dismissal was due; shown again, it stays open.
    controller.show();
    type("Alpha");
    button("addButton")->click();
    // Closing by hand before the 700 ms are up and showing again means the earlier pending
    // dismissal must not close the new showing, even after 2 s.
    controller.close();
    controller.show();
    main.advance(platform::seconds(2));
    EXPECT_TRUE(controller.isVisible());
}

TEST_F(QuickAddHintPanelTest, RecentWordsComeInRowsOfFourAndFillTheEntry) {
    controller.show();
    EXPECT_FALSE(shown("recentWords"));

    controller.close();
    // Nine words in rows of four give rows of 4, 4 and 1, so row 2 holds only "staging".
    recent = {"Priya", "Oakland", "office", "yesterday", "emailed", "Siobhan", "Zürich", "Kubernetes", "staging"};
    controller.show();
    ASSERT_TRUE(shown("recentWords"));
    ASSERT_EQ(findAllNamed(panel(), "recentWordRow").size(), 3u);
    EXPECT_EQ(recentButtonTexts(0), (Strings{"Priya", "Oakland", "office", "yesterday"}));
    EXPECT_EQ(recentButtonTexts(2), Strings{"staging"});

    findAllNamed(findAllNamed(panel(), "recentWordRow")[1], "recentWord")[2]->setFocus();
    // Row 1, button 2 is the seventh word, "Zürich". Picking it fills the entry without adding it
    // to the hints.
    static_cast<QPushButton*>(findAllNamed(findAllNamed(panel(), "recentWordRow")[1], "recentWord")[2])->click();
    EXPECT_EQ(field()->text().toStdString(), "Zürich");
    EXPECT_EQ(hints(), Strings{"Parlowen"});  // picked, not added

    controller.close();
    recent = {"Priya"};
    controller.show();
    // Re-showing rebuilds the rows from the new list and removes the old ones.
    EXPECT_EQ(findAllNamed(panel(), "recentWordRow").size(), 1u);
    EXPECT_EQ(recentButtonTexts(0), Strings{"Priya"});
}

TEST_F(QuickAddHintPanelTest, ShowingAndPickingFocusTheEntryField) {
    controller.show();
    QApplication::setActiveWindow(panel());
    platform::ui::testing::settle();
    auto* cancel = button("cancelButton");
    cancel->setFocus();
    // pickRecentWord moves focus back to the entry field even while another control holds it.
    controller.model().pickRecentWord("Priya");
    EXPECT_TRUE(field()->hasFocus());
    cancel->setFocus();
    controller.close();
    controller.show();
    // A fresh show focuses the field again, through the view's showEvent.
    QApplication::setActiveWindow(panel());
    EXPECT_TRUE(field()->hasFocus());
}

// A screen reader names every control; the word field keeps its name once
// typing has taken its placeholder away.
TEST_F(QuickAddHintPanelTest, EveryControlHasANameThatStaysWhileTyping) {
    recent = {"Priya"};
    controller.show();
    EXPECT_TRUE(testsupport::everyControlIsNamed(panel()));
    type("Siobhan");
    EXPECT_TRUE(testsupport::everyControlIsNamed(panel()));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(field())->text(QAccessible::Name).toStdString(), "Word");
}

TEST_F(QuickAddHintPanelTest, ScreenshotInEveryTheme) {
    recent = {"Priya", "Oakland", "office", "yesterday", "emailed"};
    // The palette is applied before showing, and Add is clicked so the confirmation row appears in
    // the screenshot.
    for (parlowen::Theme theme : parlowen::allCases<parlowen::Theme>()) {
        const parlowen::ThemePalette& palette = parlowen::palette(theme);
        parlowen::setThemePalette(panel(), palette);
        controller.show();
        type("Siobhan");
        button("addButton")->click();
        platform::ui::testing::expectScreenshot(
            panel(), kShots / ("quick-add-hint-panel-" + std::string(parlowen::rawValue(theme)) + ".png"),
            {"title", "caption", "entryField", "addButton", "recentWords", "recentWordRow/recentWord", "confirmation",
             "confirmationSymbol", "cancelButton"});
        EXPECT_GE(panel()->width(), 440);
        EXPECT_GE(panel()->height(), 260);
        // The default button is the theme's accent, not the stock blue.
        const QImage shot = panel()->grab().toImage();
        auto* add = button("addButton");
        // The sample point is 4 px in from the Add button's left edge at half its height, which
        // lies inside the button's fill.
        const QColor fill = shot.pixelColor(add->mapTo(panel(), QPoint(4, add->height() / 2)));
        EXPECT_EQ(fill.rgb(), platform::ui::toQColor(palette.accent).rgb()) << parlowen::rawValue(theme);
        controller.close();
    }
}

}  // namespace
