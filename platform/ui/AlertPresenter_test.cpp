/*
 * Tests the alert presenters, the scripted fake and the Qt presenter, through run (the clicked
 * button's index) and respond (the button plus the field's text). The Qt tests block inside run or
 * respond while the message box's modal loop runs. whenAlertShows queues a zero-interval timer
 * beforehand that fires inside that loop. Once the box is visible, the timer's check inspects it,
 * then ends the alert with a click or a key, so the call returns and its result can be checked.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <functional>

#include "platform/ui/QtAlertPresenter.h"
#include "platform/ui/testing/FakeAlertPresenter.h"
#include "platform/ui/testing/UnnamedControls.h"

namespace platform::ui {
namespace {

// Shared two-button warning: index 0 is "Quit", index 1 is "Continue anyway".
Alert twoButtonAlert() {
    return Alert{"Something happened", "More about it.", AlertStyle::warning, {"Quit", "Continue anyway"}};
}

TEST(FakeAlertPresenter, RecordsAlertsAndAnswersFromItsScript) {
    // The 1 given here is the answer once the script is empty, as the second run shows.
    FakeAlertPresenter alerts(1);
    alerts.answerNext(0);
    EXPECT_EQ(alerts.run(twoButtonAlert()), 0);
    EXPECT_EQ(alerts.run(twoButtonAlert()), 1);  // script used up: the default answer
    alerts.answerNext(5);
    // Index 5 is past the two buttons (0 and 1), so the answer is -1 rather than an error.
    EXPECT_EQ(alerts.run(twoButtonAlert()), -1);  // no such button
    // Without buttons the alert shows one "OK", answered as 0.
    alerts.answerNext(0);
    EXPECT_EQ(alerts.run(Alert{"Done", "", AlertStyle::informational, {}}), 0);

    // Every run is recorded, the out-of-range and the buttonless ones included: 4 entries.
    ASSERT_EQ(alerts.shown().size(), 4u);
    EXPECT_EQ(alerts.shown()[0].messageText, "Something happened");
    EXPECT_EQ(alerts.shown()[0].informativeText, "More about it.");
    EXPECT_EQ(alerts.shown()[0].style, AlertStyle::warning);
    EXPECT_EQ(alerts.shown()[0].buttons, (std::vector<std::string>{"Quit", "Continue anyway"}));
}

TEST(FakeAlertPresenter, AFieldAnswersWithTheTypedTextElseItsPrefill) {
    FakeAlertPresenter alerts;
    Alert alert{"Add", "", AlertStyle::informational, {"Queue", "Cancel"}};
    alert.textField = AlertTextField{.text = "https://prefilled.example/", .placeholder = "p"};
    // Nothing has been typed yet, so the prefilled text comes back unchanged.
    EXPECT_EQ(alerts.respond(alert).fieldText, "https://prefilled.example/");
    alerts.typeNext("typed");
    alerts.answerNext(1);
    // The typed text is kept for the next alert that has a field.
    EXPECT_EQ(alerts.respond(twoButtonAlert()).fieldText, "");
    // The answer queued by answerNext(1) was used by the field-less alert, so this one answers 0,
    // while "typed" waited for it.
    auto response = alerts.respond(alert);
    EXPECT_EQ(response.button, 0);
    EXPECT_EQ(response.fieldText, "typed");
}

// Runs `inspect` on the message box once it is up, from inside its modal loop.
void whenAlertShows(std::function<void(QMessageBox&)> inspect) {
    // Parented to qApp so the timer outlives this call. An interval of 0 fires it on each pass of
    // the event loop, including the modal loop that run starts later.
    auto* poll = new QTimer(qApp);
    QObject::connect(poll, &QTimer::timeout, [poll, inspect = std::move(inspect)] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // Before the box is up there is no modal widget, or it is not yet visible: keep polling.
        if (!box || !box->isVisible()) return;
        // Stopped, and deleted later because this runs in its own timeout, before inspect runs, so
        // each box is inspected once.
        poll->stop();
        poll->deleteLater();
        inspect(*box);
    });
    poll->start(0);
}

TEST(QtAlertPresenter, ShowsTextsAndButtonsInOrderAndReturnsTheClickedIndex) {
    QtAlertPresenter presenter;
    bool inspected = false;
    whenAlertShows([&](QMessageBox& box) {
        inspected = true;
        EXPECT_EQ(box.text(), "Something happened");
        EXPECT_EQ(box.informativeText(), "More about it.");
        EXPECT_EQ(box.icon(), QMessageBox::Warning);
        EXPECT_TRUE(box.isModal());
        // The object names carry the button's index in the Alert, which lets the test find each
        // button.
        auto* first = box.findChild<QPushButton*>("alertButton0");
        auto* second = box.findChild<QPushButton*>("alertButton1");
        ASSERT_TRUE(first && second);
        EXPECT_EQ(first->text(), "Quit");
        EXPECT_EQ(second->text(), "Continue anyway");
        // Buttons are laid out left to right in the Alert's order.
        EXPECT_LT(first->mapTo(&box, QPoint()).x(), second->mapTo(&box, QPoint()).x());
        EXPECT_EQ(box.defaultButton(), first);

        // With two buttons Escape chooses nothing: the alert waits for a choice.
        QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(&box, &escape);
        EXPECT_TRUE(box.isVisible());
        // Clicking index 1 ends the modal loop, and run returns 1.
        second->click();
    });
    EXPECT_EQ(presenter.run(twoButtonAlert()), 1);
    // Without this check, a box that never showed would skip every expectation above and still
    // pass.
    EXPECT_TRUE(inspected);
}

TEST(QtAlertPresenter, EscapeChoosesTheAlertsEscapeButton) {
    QtAlertPresenter presenter;
    whenAlertShows([](QMessageBox& box) {
        QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(&box, &escape);
    });
    Alert alert{"Big read", "", AlertStyle::informational, {"One", "Two", "Cancel"}};
    // Index 2 is "Cancel", so Escape returns 2 instead of being ignored as in the two-button test.
    alert.escapeButton = 2;
    EXPECT_EQ(presenter.run(alert), 2);
}

TEST(QtAlertPresenter, AnEditableFieldHasTheFocusAndItsTextComesBack) {
    QtAlertPresenter presenter;
    whenAlertShows([](QMessageBox& box) {
        auto* edit = box.findChild<QLineEdit*>("alertTextField");
        ASSERT_TRUE(edit);
        // An editable field is 320 by 24. The read-only test below expects 360 by 22.
        EXPECT_EQ(edit->size(), QSize(320, 24));
        EXPECT_EQ(edit->placeholderText(), "https://example.com/article");
        EXPECT_EQ(edit->text(), "https://pre.example/");
        EXPECT_FALSE(edit->isReadOnly());
        // Between the texts and the buttons.
        auto* first = box.findChild<QPushButton*>("alertButton0");
        EXPECT_LT(edit->mapTo(&box, QPoint()).y(), first->mapTo(&box, QPoint()).y());
        // Deferred one more event-loop pass. The box as context drops the call if the box is
        // destroyed first.
        QTimer::singleShot(0, &box, [&box, edit] {
            EXPECT_EQ(QApplication::focusWidget(), edit);
            edit->setText("https://typed.example/a");
            QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            QApplication::sendEvent(&box, &escape);
        });
    });
    Alert alert{"Add a URL", "", AlertStyle::informational, {"Queue", "Cancel"}};
    alert.escapeButton = 1;
    alert.textField = AlertTextField{.text = "https://pre.example/", .placeholder = "https://example.com/article"};
    auto response = presenter.respond(alert);
    EXPECT_EQ(response.button, 1);
    // The typed text is returned even though Escape, not a click, ended the alert.
    EXPECT_EQ(response.fieldText, "https://typed.example/a");
}

// A screen reader names the field, editable or not, by the name it is given,
// else by the alert's message: never by its kind alone.
TEST(QtAlertPresenter, TheFieldIsNamedForAScreenReader) {
    // Each case gives the field name and editability, and what a screen reader should read: the
    // given name, else the message "Add a URL".
    const struct {
        std::string name;
        bool editable;
        std::string read;
    } cases[] = {
        {"URL", true, "URL"},
        {"", true, "Add a URL"},
        {"", false, "Add a URL"},
    };
    QtAlertPresenter presenter;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.read);
        std::string read;
        whenAlertShows([&read](QMessageBox& box) {
            EXPECT_TRUE(testsupport::everyControlIsNamed(&box));
            auto* edit = box.findChild<QLineEdit*>("alertTextField");
            ASSERT_TRUE(edit);
            read = QAccessible::queryAccessibleInterface(edit)->text(QAccessible::Name).toStdString();
            // Clicking index 1 ends the alert, which is checked just below.
            box.findChild<QPushButton*>("alertButton1")->click();
        });
        Alert alert{"Add a URL", "", AlertStyle::informational, {"Queue", "Cancel"}};
        alert.textField = AlertTextField{.text = "https://pre.example/", .placeholder = "https://example.com/article",
                                         .editable = c.editable, .name = c.name};
        EXPECT_EQ(presenter.respond(alert).button, 1);
        EXPECT_EQ(read, c.read);
    }
}

TEST(QtAlertPresenter, AReadOnlyFieldIsSelectableButNotEditable) {
    QtAlertPresenter presenter;
    whenAlertShows([](QMessageBox& box) {
        auto* edit = box.findChild<QLineEdit*>("alertTextField");
        ASSERT_TRUE(edit);
        // A read-only field is 360 by 22, unlike the editable one's 320 by 24.
        EXPECT_EQ(edit->size(), QSize(360, 22));
        EXPECT_TRUE(edit->isReadOnly());
        EXPECT_TRUE(edit->hasFrame());
        // Read-only still allows selection, so the whole link can be selected and copied.
        edit->selectAll();
        EXPECT_EQ(edit->selectedText(), "https://share.example/s/1");
        box.findChild<QPushButton*>("alertButton0")->click();
    });
    Alert alert{"Share link ready", "", AlertStyle::informational, {"Copy link", "Open in browser", "Done"}};
    alert.textField = AlertTextField{.text = "https://share.example/s/1", .editable = false};
    EXPECT_EQ(presenter.respond(alert).button, 0);
}

TEST(QtAlertPresenter, StylesMapToIcons) {
    QtAlertPresenter presenter;
    for (auto [style, icon] : {std::pair{AlertStyle::informational, QMessageBox::Information},
                               std::pair{AlertStyle::critical, QMessageBox::Critical}}) {
        // Starts as NoIcon, so a box that never showed fails the comparison.
        QMessageBox::Icon shown = QMessageBox::NoIcon;
        whenAlertShows([&](QMessageBox& box) {
            shown = box.icon();
            // A single-button alert answers to Return as its default.
            QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
            QApplication::sendEvent(&box, &enter);
        });
        // Return chose the only button, "OK", so run answers 0.
        EXPECT_EQ(presenter.run(Alert{"Done", "", style, {"OK"}}), 0);
        EXPECT_EQ(shown, icon);
    }
}

}  // namespace
}  // namespace platform::ui
