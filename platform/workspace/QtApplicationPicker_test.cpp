/*
 * Drives ApplicationChooserDialog directly: each test builds it from four applications and one
 * request, shows it and pumps events once, then reads the visible rows, the selection, the focus,
 * the choose button and, for keys, the dialog's result. Filtering is seen through shownNames,
 * which counts only rows that are not hidden, so these tests hold whether the dialog hides rows or
 * rebuilds the list.
 */
#include "platform/workspace/QtApplicationPicker.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>

#include "platform/ui/testing/KeyPress.h"
#include "platform/ui/testing/UnnamedControls.h"

namespace platform {
namespace {

// "editor" matches two names, at different places within them, and "shell" matches one; the last
// fields are empty, a plain name and a path that does not exist.
const std::vector<MenuApplication> kApplications{
    {"alpha", "Alpha", ""},
    {"org.example.Editor", "My Editor", "accessories-text-editor"},
    {"org.gnome.TextEditor", "Text Editor", "/nonexistent/icon.png"},
    {"shell", "Shell", "utilities-terminal"},
};
// The message also becomes the window title, and the second string the choose button's text; the
// first test checks both.
const ApplicationPickerRequest kRequest{"Choose an app to add a per-app rule for.", "Choose"};

// Rows are walked in list order, so the expected vectors below fix the order as well as the
// membership.
std::vector<std::string> shownNames(const QListWidget* list) {
    std::vector<std::string> out;
    for (int row = 0; row < list->count(); ++row)
        if (!list->item(row)->isHidden()) out.push_back(list->item(row)->text().toStdString());
    return out;
}

// The chooser lists the applications by name with the first selected, and
// every control in it is named for a screen reader.
TEST(ApplicationChooser, ListsTheApplicationsByNameAndNamesEveryControl) {
    ApplicationChooserDialog dialog(kApplications, kRequest);
    dialog.show();
    // Showing and focusing settle only once events run; before that, hasFocus on the search field
    // could still be false.
    QApplication::processEvents();
    EXPECT_EQ(dialog.windowTitle().toStdString(), kRequest.message);
    EXPECT_EQ(shownNames(dialog.list()), (std::vector<std::string>{"Alpha", "My Editor", "Text Editor", "Shell"}));
    EXPECT_EQ(dialog.findChild<QPushButton*>("choose")->text().toStdString(), "Choose");
    EXPECT_EQ(dialog.selected(), kApplications[0]);
    EXPECT_TRUE(dialog.search()->hasFocus());
    EXPECT_TRUE(testsupport::everyControlIsNamed(&dialog));
}

// Typing narrows the list (ignoring case, anywhere in the name) and selects
// its first; the arrows move through what is left; a text nothing matches
// leaves nothing to choose.
TEST(ApplicationChooser, TypingNarrowsTheListAndTheArrowsMoveThroughIt) {
    ApplicationChooserDialog dialog(kApplications, kRequest);
    dialog.show();
    QApplication::processEvents();
    auto* choose = dialog.findChild<QPushButton*>("choose");
    // Each case pairs a search text with the names expected to stay visible, in order; an empty
    // `shown` means nothing is left to choose.
    const struct {
        const char* typed;
        std::vector<std::string> shown;
    } cases[] = {
        {"editor", {"My Editor", "Text Editor"}},
        {"  SHELL ", {"Shell"}},
        {"", {"Alpha", "My Editor", "Text Editor", "Shell"}},
        {"nothing like it", {}},
    };
    // The cases run in sequence on one dialog, so "" also proves that clearing the search brings
    // back every row after a narrower search.
    for (const auto& c : cases) {
        dialog.search()->setText(c.typed);
        EXPECT_EQ(shownNames(dialog.list()), c.shown) << c.typed;
        EXPECT_EQ(choose->isEnabled(), !c.shown.empty()) << c.typed;
        EXPECT_EQ(dialog.selected().has_value(), !c.shown.empty()) << c.typed;
        if (!c.shown.empty()) EXPECT_EQ(dialog.selected()->name, c.shown.front()) << c.typed;
    }
    // With "editor", My Editor (kApplications[1]) is first; Down moves to Text Editor
    // (kApplications[2]) and Up back, while the focus stays in the search field.
    dialog.search()->setText("editor");
    testsupport::pressKey(dialog.search(), Qt::Key_Down);
    EXPECT_EQ(dialog.selected(), kApplications[2]);
    EXPECT_TRUE(dialog.search()->hasFocus());
    testsupport::pressKey(dialog.search(), Qt::Key_Up);
    EXPECT_EQ(dialog.selected(), kApplications[1]);
}

// Return in the search field chooses the selected application; Escape
// chooses none.
TEST(ApplicationChooser, ReturnChoosesTheSelectedApplicationAndEscapeNone) {
    // Each key gets a fresh dialog because Return or Escape ends it; the selection stays Shell
    // either way, so only result() tells a choice from a cancel.
    for (const auto& [key, accepted] : {std::pair{Qt::Key_Return, true}, std::pair{Qt::Key_Escape, false}}) {
        ApplicationChooserDialog dialog(kApplications, kRequest);
        dialog.show();
        QApplication::processEvents();
        dialog.search()->setText("shell");
        testsupport::pressKey(dialog.search(), key);
        EXPECT_EQ(dialog.result(), accepted ? QDialog::Accepted : QDialog::Rejected);
        EXPECT_EQ(dialog.selected(), kApplications[3]);
    }
}

}  // namespace
}  // namespace platform
