#include "platform/ui/QtAlertPresenter.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPalette>
#include <QPushButton>
#include <QTimer>

#include <vector>

namespace platform::ui {
namespace {

QMessageBox::Icon iconFor(AlertStyle style) {
    switch (style) {
        case AlertStyle::warning: return QMessageBox::Warning;
        case AlertStyle::critical: return QMessageBox::Critical;
        case AlertStyle::informational: break;
    }
    return QMessageBox::Information;
}

// Puts the field into the message box's grid between the texts and the
// buttons: the box has no slot for it, so the button row moves down one.
QLineEdit* addTextField(QMessageBox& box, const AlertTextField& field, const std::string& message) {
    auto* edit = new QLineEdit(QString::fromStdString(field.text), &box);
    edit->setObjectName("alertTextField");
    edit->setPlaceholderText(QString::fromStdString(field.placeholder));
    edit->setAccessibleName(QString::fromStdString(field.name.empty() ? message : field.name));
    if (field.editable) {
        edit->setFixedSize(320, 24);
    } else {
        edit->setReadOnly(true);
        edit->setFrame(true);
        edit->setFixedSize(360, 22);
        QPalette palette = edit->palette();
        palette.setColor(QPalette::Base, box.palette().color(QPalette::Base));
        edit->setPalette(palette);
        edit->setFocusPolicy(Qt::ClickFocus);
    }
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    auto* buttonBox = box.findChild<QDialogButtonBox*>();
    if (!grid || !buttonBox) {
        // A layout this code does not know: the field still shows, below the rest.
        box.layout()->addWidget(edit);
        return edit;
    }
    const int columns = grid->columnCount();
    grid->removeWidget(buttonBox);
    const int row = grid->rowCount();
    grid->addWidget(edit, row, columns > 2 ? 2 : columns - 1, 1, 1, Qt::AlignLeft);
    grid->addWidget(buttonBox, row + 1, 0, 1, columns);
    return edit;
}

}  // namespace

int QtAlertPresenter::run(const Alert& alert) { return respond(alert).button; }

AlertResponse QtAlertPresenter::respond(const Alert& alert) {
    QMessageBox box;
    box.setObjectName("alert");
    box.setWindowModality(Qt::ApplicationModal);
    box.setIcon(iconFor(alert.style));
    box.setText(QString::fromStdString(alert.messageText));
    box.setInformativeText(QString::fromStdString(alert.informativeText));

    // One role for every button keeps them in the order they were added.
    std::vector<QPushButton*> buttons;
    for (std::size_t i = 0; i < alert.buttons.size(); ++i) {
        QPushButton* b = box.addButton(QString::fromStdString(alert.buttons[i]), QMessageBox::AcceptRole);
        b->setObjectName(QString("alertButton%1").arg(i));
        buttons.push_back(b);
    }
    if (buttons.empty()) buttons.push_back(box.addButton(QMessageBox::Ok));
    box.setDefaultButton(buttons.front());
    if (alert.escapeButton && *alert.escapeButton < buttons.size())
        box.setEscapeButton(buttons[*alert.escapeButton]);
    else if (buttons.size() == 1)
        box.setEscapeButton(buttons.front());

    QLineEdit* edit = alert.textField ? addTextField(box, *alert.textField, alert.messageText) : nullptr;
    // The field takes the keyboard once the box is up (showing it focuses the default button).
    if (edit && alert.textField->editable) QTimer::singleShot(0, edit, [edit] { edit->setFocus(Qt::OtherFocusReason); });

    box.exec();
    AlertResponse response;
    if (edit) response.fieldText = edit->text().toStdString();
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        if (box.clickedButton() == buttons[i]) response.button = static_cast<int>(i);
    }
    return response;
}

}  // namespace platform::ui
