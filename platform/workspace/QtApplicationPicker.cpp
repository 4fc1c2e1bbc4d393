#include "platform/workspace/QtApplicationPicker.h"

#include <QFileDialog>
#include <QList>
#include <QUrl>

namespace platform {

std::optional<std::filesystem::path> QtApplicationPicker::choose(const ApplicationPickerRequest& request) {
    QFileDialog dialog(parent_ ? parent_() : nullptr);
    dialog.setObjectName(QStringLiteral("applicationPicker"));
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setNameFilter(QStringLiteral("Applications (*.desktop)"));
    dialog.setDirectory(QString::fromStdString(request.startFolder.string()));
    QList<QUrl> sidebar;
    for (const auto& folder : request.sidebar) sidebar << QUrl::fromLocalFile(QString::fromStdString(folder.string()));
    dialog.setSidebarUrls(sidebar);
    dialog.setWindowTitle(QString::fromStdString(request.message));
    dialog.setLabelText(QFileDialog::Accept, QString::fromStdString(request.prompt));
    dialog.setLabelText(QFileDialog::LookIn, QString::fromStdString(request.message));
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const auto files = dialog.selectedFiles();
    if (files.isEmpty()) return std::nullopt;
    return std::filesystem::path(files.front().toStdString());
}

}  // namespace platform
