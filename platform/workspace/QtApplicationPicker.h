#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <QDialog>

#include "platform/workspace/ApplicationPicker.h"

class QDialogButtonBox;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace platform {

// The installed applications by name and icon, as the menu lists them, with
// a search field that narrows the list as one types. Return or a double
// click chooses the selected application. Children: "message", "search",
// "applications", "choose", "cancel".
class ApplicationChooserDialog final : public QDialog {
public:
    ApplicationChooserDialog(std::vector<MenuApplication> applications, const ApplicationPickerRequest& request,
                             QWidget* parent = nullptr);
    // The selected application, none while nothing is selected.
    std::optional<MenuApplication> selected() const;
    QListWidget* list() const { return list_; }
    QLineEdit* search() const { return search_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void filter(const QString& text);
    std::vector<MenuApplication> applications_;
    QLineEdit* search_;
    QListWidget* list_;
    QPushButton* choose_;
};

// The chooser on Qt: the session's installed applications, read afresh when
// their folders changed, in the dialog above.
class QtApplicationPicker final : public ApplicationPicker {
public:
    // `parent`: the window the chooser is modal to, looked up on each choice.
    QtApplicationPicker(std::shared_ptr<InstalledApplications> applications, MenuContext context,
                        std::function<QWidget*()> parent = {})
        : applications_(std::move(applications)), context_(std::move(context)), parent_(std::move(parent)) {}
    std::optional<MenuApplication> choose(const ApplicationPickerRequest& request) override;

private:
    std::shared_ptr<InstalledApplications> applications_;
    MenuContext context_;
    std::function<QWidget*()> parent_;
};

}  // namespace platform
