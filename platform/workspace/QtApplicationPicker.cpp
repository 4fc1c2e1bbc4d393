/*
 * Shows the menu's applications in a modal dialog and returns the one the user picks, or none.
 * Each list row keeps its application's position in `applications_`; typing in the search field
 * hides the rows whose names do not match, and selects the first one still shown. Up, Down, PageUp
 * and PageDown pressed in the search field are passed on to the list.
 * `QtApplicationPicker::choose` builds the list with `menuApplications`, runs the dialog and reads
 * `selected()` once it is accepted.
 */
#include "platform/workspace/QtApplicationPicker.h"

#include <cstring>
#include <filesystem>

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

namespace platform {

namespace {

// The row's index in `applications_`. Filtering only hides rows and never removes them, so this
// index stays valid.
constexpr int kIndexRole = Qt::UserRole;

// An entry's Icon= value: a file when absolute, else a name in the icon
// theme (some entries write the theme name with its file's extension).
QIcon iconFor(const std::string& icon) {
    // An absolute path is loaded as a file, with no theme lookup.
    if (!icon.empty() && std::filesystem::path(icon).is_absolute()) return QIcon(QString::fromStdString(icon));
    QString name = QString::fromStdString(icon);
    // Theme names carry no extension, so "firefox.png" is looked up as "firefox".
    for (const char* extension : {".png", ".svg", ".xpm"})
        if (name.endsWith(QLatin1String(extension))) name.chop(static_cast<int>(std::strlen(extension)));
    const QIcon generic = QIcon::fromTheme(QStringLiteral("application-x-executable"));
    // An empty Icon= value, or a name the theme lacks, gets the generic executable icon.
    return name.isEmpty() ? generic : QIcon::fromTheme(name, generic);
}

}  // namespace

ApplicationChooserDialog::ApplicationChooserDialog(std::vector<MenuApplication> applications,
                                                   const ApplicationPickerRequest& request, QWidget* parent)
    : QDialog(parent), applications_(std::move(applications)) {
    setObjectName(QStringLiteral("applicationPicker"));
    const QString message = QString::fromStdString(request.message);
    setWindowTitle(message);
    resize(420, 480);

    auto* label = new QLabel(message);
    label->setObjectName(QStringLiteral("message"));
    label->setWordWrap(true);

    search_ = new QLineEdit;
    search_->setObjectName(QStringLiteral("search"));
    search_->setPlaceholderText(QStringLiteral("Search"));
    search_->setAccessibleName(QStringLiteral("Search applications"));
    search_->setClearButtonEnabled(true);
    // Lets eventFilter see key presses in the field before the field handles them.
    search_->installEventFilter(this);

    list_ = new QListWidget;
    list_->setObjectName(QStringLiteral("applications"));
    list_->setAccessibleName(QStringLiteral("Applications"));
    list_->setIconSize({24, 24});
    list_->setUniformItemSizes(true);
    for (std::size_t i = 0; i < applications_.size(); ++i) {
        auto* item = new QListWidgetItem(iconFor(applications_[i].icon), QString::fromStdString(applications_[i].name));
        // The index is stored as an int, so applications past INT_MAX would not map back.
        item->setData(kIndexRole, static_cast<int>(i));
        list_->addItem(item);
    }

    auto* buttons = new QDialogButtonBox;
    choose_ = buttons->addButton(QString::fromStdString(request.prompt), QDialogButtonBox::AcceptRole);
    choose_->setObjectName(QStringLiteral("choose"));
    choose_->setDefault(true);
    auto* cancel = buttons->addButton(QDialogButtonBox::Cancel);
    cancel->setObjectName(QStringLiteral("cancel"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(list_, &QListWidget::itemDoubleClicked, this, [this] { accept(); });
    // Keeps Choose disabled while the current row is none or hidden.
    connect(list_, &QListWidget::currentRowChanged, this, [this] { choose_->setEnabled(selected().has_value()); });
    connect(search_, &QLineEdit::textChanged, this, &ApplicationChooserDialog::filter);

    auto* box = new QVBoxLayout(this);
    box->addWidget(label);
    box->addWidget(search_);
    box->addWidget(list_, 1);
    box->addWidget(buttons);
    // Empty text matches every name, so this shows all rows and selects the first. With no
    // applications, Choose starts disabled.
    filter({});
    search_->setFocus();
}

std::optional<MenuApplication> ApplicationChooserDialog::selected() const {
    const QListWidgetItem* item = list_->currentItem();
    // A hidden current row counts as no choice.
    if (!item || item->isHidden()) return std::nullopt;
    return applications_[static_cast<std::size_t>(item->data(kIndexRole).toInt())];
}

// The applications whose names hold the text (ignoring case); the first of
// them selected, so Return chooses it.
void ApplicationChooserDialog::filter(const QString& text) {
    QListWidgetItem* first = nullptr;
    for (int row = 0; row < list_->count(); ++row) {
        QListWidgetItem* item = list_->item(row);
        // The text is trimmed, so "  term " matches "GNOME Terminal".
        const bool shown = item->text().contains(text.trimmed(), Qt::CaseInsensitive);
        item->setHidden(!shown);
        if (shown && !first) first = item;
    }
    list_->setCurrentItem(first);
    if (first) list_->scrollToItem(first);
    choose_->setEnabled(first != nullptr);
}

// Up and Down in the search field move through the list, so the keyboard
// stays where one types.
bool ApplicationChooserDialog::eventFilter(QObject* watched, QEvent* event) {
    if (watched == search_ && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Up || key == Qt::Key_Down || key == Qt::Key_PageUp || key == Qt::Key_PageDown) {
            // A copy with the same key and modifiers moves the list's current row. Returning true
            // keeps the field from also handling the key.
            QKeyEvent forwarded(QEvent::KeyPress, key, static_cast<QKeyEvent*>(event)->modifiers());
            QCoreApplication::sendEvent(list_, &forwarded);
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

std::optional<MenuApplication> QtApplicationPicker::choose(const ApplicationPickerRequest& request) {
    auto applications = menuApplications(*applications_->entries(), context_);
    // `parent_` is a callable, so the parent widget is looked up only when the dialog opens.
    ApplicationChooserDialog dialog(std::move(applications), request, parent_ ? parent_() : nullptr);
    // Cancel, Escape or closing the window returns none. After acceptance, `selected()` can still
    // be none.
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.selected();
}

}  // namespace platform
