/*
 * These tests drive `OwnWindowsAccessibility` over a `FakeAccessibility`, using a real window with
 * a dictation-enabled `QPlainTextEdit` and an unmarked `QLineEdit`. `SetUp` marks the practice
 * field, then shows and activates the window, and processes events so that focus and activation
 * have settled. The tests check that the practice field is answered locally and that everything
 * else reaches the fake, whose query counters tell the two paths apart. They also check that the
 * listener fires only on writes made through the element.
 */
#include "platform/accessibility/OwnWindowsAccessibility.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include "platform/accessibility/testing/FakeAccessibility.h"

namespace platform {
namespace {

class OwnWindowsAccessibilityTest : public ::testing::Test {
protected:
    FakeAccessibility system;
    // Declared after `system` because it keeps a reference to it.
    OwnWindowsAccessibility accessibility{system};
    QWidget window;
    // Created without a parent; the layout in `SetUp` reparents both widgets to `window`, which
    // deletes them.
    QPlainTextEdit* practice = new QPlainTextEdit;
    QLineEdit* other = new QLineEdit;

    void SetUp() override {
        auto* box = new QVBoxLayout(&window);
        box->addWidget(practice);
        box->addWidget(other);
        OwnWindowsAccessibility::acceptDictation(practice);
        window.show();
        // `ownFocusedField` requires `window` to be the active window.
        QApplication::setActiveWindow(&window);
        QApplication::processEvents();
    }
    void focus(QWidget* w) {
        w->setFocus(Qt::OtherFocusReason);
        // Processing events lets the focus change take effect before a query.
        QApplication::processEvents();
    }
};

TEST_F(OwnWindowsAccessibilityTest, AFocusedFieldThatTakesDictationIsTheFocusedElement) {
    practice->setPlainText("Hi ");
    practice->moveCursor(QTextCursor::End);
    focus(practice);
    ASSERT_TRUE(practice->hasFocus());
    auto element = accessibility.focusedElement();
    ASSERT_TRUE(element && *element);
    EXPECT_EQ(system.focusQueries, 0) << "the system view is not asked";
    EXPECT_EQ((*element)->processIdentifier(), ::getpid());
    EXPECT_EQ((*element)->roleName(), std::string("text"));
    EXPECT_EQ((*element)->isSelectedTextSettable(), true);
    ASSERT_TRUE((*element)->setSelectedText("there"));
    EXPECT_EQ(practice->toPlainText(), "Hi there");
    EXPECT_EQ((*element)->value(), std::string("Hi there"));
    // "Hi there" has 8 characters and the cursor sits at its end, so the range is collapsed at 8.
    EXPECT_EQ((*element)->selectionRange(), (AccessibleTextRange{8, 8}));
    EXPECT_EQ((*element)->window()->modal, false);

    practice->setReadOnly(true);
    EXPECT_EQ((*element)->isSelectedTextSettable(), false);
    EXPECT_FALSE((*element)->setSelectedText("x"));

    // Deleting the field clears the element's `QPointer`, so `value` fails with `invalidElement`.
    delete practice;
    practice = nullptr;
    EXPECT_FALSE((*element)->value()) << "a field that is gone answers with an error";
}

TEST_F(OwnWindowsAccessibilityTest, OtherFieldsAndInactiveWindowsGoToTheSystemView) {
    // `other` has no dictation property, so this query must go to the system view.
    focus(other);
    auto element = accessibility.focusedElement();
    ASSERT_TRUE(element);
    EXPECT_EQ(*element, nullptr) << "the scripted system view's answer";
    EXPECT_EQ(system.focusQueries, 1);
    // A search goes to the system view's search, not to what its focus events said.
    auto searched = std::make_shared<FakeAccessibleElement>();
    system.searched = std::shared_ptr<AccessibleElement>(searched);
    element = accessibility.searchFocusedElement();
    ASSERT_TRUE(element);
    EXPECT_EQ(*element, searched);
    EXPECT_EQ(system.searches, 1);
    EXPECT_EQ(system.focusQueries, 1);

    focus(practice);
    // Even with `practice` focused, an inactive window sends the query to the system view.
    QApplication::setActiveWindow(nullptr);
    window.hide();
    QApplication::processEvents();
    (void)accessibility.focusedElement();
    EXPECT_EQ(system.focusQueries, 2);
}

TEST_F(OwnWindowsAccessibilityTest, TheFieldsListenerHearsOnlyWhatDictationWrites) {
    std::vector<std::string> heard;
    OwnWindowsAccessibility::acceptDictation(practice, [&](const std::string& text) {
        heard.push_back(text + " -> " + practice->toPlainText().toStdString());
    });
    focus(practice);
    // Typed and pasted text is the user's own.
    practice->insertPlainText("typed ");
    // Editing the widget directly bypasses the element, so the listener stays silent.
    practice->setPlainText("typed ");
    practice->moveCursor(QTextCursor::End);
    EXPECT_TRUE(heard.empty());

    auto element = accessibility.focusedElement();
    ASSERT_TRUE(element && *element);
    ASSERT_TRUE((*element)->setSelectedText("spoken"));
    EXPECT_EQ(heard, std::vector<std::string>{"spoken -> typed spoken"}) << "heard once the field holds it";
    // An empty write succeeds but is not reported.
    ASSERT_TRUE((*element)->setSelectedText(""));
    practice->setReadOnly(true);
    EXPECT_FALSE((*element)->setSelectedText("refused"));
    EXPECT_EQ(heard.size(), 1u) << "an empty or refused write is no dictation";

    // Marking the field again replaces its listener; without one it still takes dictation.
    practice->setReadOnly(false);
    // Marking the field again without a callback deletes the previous listener.
    OwnWindowsAccessibility::acceptDictation(practice);
    ASSERT_TRUE((*element)->setSelectedText("!"));
    EXPECT_EQ(practice->toPlainText(), "typed spoken!");
    EXPECT_EQ(heard.size(), 1u);
}

}  // namespace
}  // namespace platform
