/*
 * Builds the Startup settings section: a switch bound both ways to the owned LoginItemManager's
 * enabled state, and an approval notice with a button that creates and opens the autostart folder.
 * The manager's status stream decides whether the notice and the button are visible. Each time the
 * widget is shown, it tints its icons from the theme and refreshes the manager, so a status
 * changed outside the application reaches the switch and the notice. The status subscription is
 * held as a member for the widget's lifetime.
 */
#include "Parlowen/services/views/LaunchAtLoginSection.h"

#include <filesystem>
#include <system_error>

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "Parlowen/services/look/ThemePalette.h"
#include "platform/ui/Bindings.h"
#include "platform/ui/Buttons.h"
#include "platform/ui/Fonts.h"
#include "platform/ui/Forms.h"
#include "platform/ui/IconRegistry.h"
#include "platform/ui/ThemeScope.h"
#include "platform/values/Url.h"
#include "platform/workspace/Workspace.h"

namespace parlowen {

using namespace platform::ui;

namespace {
constexpr int kSymbolSize = 16;
}

LaunchAtLoginSection::LaunchAtLoginSection(platform::LoginItemService& service, platform::Workspace& workspace,
                                           std::string autostartFolder, QWidget* parent)
    : QWidget(parent), manager_(service), workspace_(workspace), autostartFolder_(std::move(autostartFolder)) {
    setObjectName(QStringLiteral("launchAtLoginSection"));
    section_ = new Section(QStringLiteral("Startup"));
    section_->setObjectName(QStringLiteral("startup"));
    section_->setFooter(
        "When enabled, Parlowen launches automatically and lives in the system tray after you log in. No window "
        "appears — Quon's icon shows up in your system tray, ready for your dictation and read-aloud hotkeys.");

    // The switch, the notice and the button share one row, so the notice
    // comes and goes without a stray divider.
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("launchAtLoginRow"));
    auto* rowBox = new QVBoxLayout(row);
    rowBox->setContentsMargins(0, 0, 0, 0);
    rowBox->setSpacing(8);

    toggle_ = new ToggleRow(QStringLiteral("Launch Parlowen at login"));
    toggle_->setObjectName(QStringLiteral("launchAtLogin"));
    rowBox->addWidget(toggle_);
    // The lambdas capture a pointer to the member manager, which stays valid for as long as the
    // section exists; the stream pushes a changed state into the switch, which is how an
    // approval-required answer turns it back off.
    LoginItemManager* manager = &manager_;
    bindToggle(toggle_->toggle(),
               Property<bool>([manager] { return manager->isEnabled(); },
                              [manager](bool on) { manager->setIsEnabled(on); }, manager_.isEnabledStream()));

    notice_ = new QWidget;
    notice_->setObjectName(QStringLiteral("approvalNotice"));
    auto* noticeBox = new QHBoxLayout(notice_);
    noticeBox->setContentsMargins(0, 0, 0, 0);
    noticeBox->setSpacing(8);
    symbol_ = new QLabel;
    symbol_->setObjectName(QStringLiteral("approvalSymbol"));
    symbol_->setFixedSize(kSymbolSize, kSymbolSize);
    noticeBox->addWidget(symbol_, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    auto* title = new QLabel(QStringLiteral("Approval required"));
    title->setObjectName(QStringLiteral("approvalTitle"));
    title->setFont(systemFont(TextStyle::callout));
    auto* text = new QLabel(QStringLiteral("Your desktop needs you to enable Parlowen in its Settings → Startup "
                                           "Applications. Until then, automatic launch is off."));
    text->setObjectName(QStringLiteral("approvalText"));
    text->setFont(systemFont(TextStyle::caption));
    text->setForegroundRole(QPalette::PlaceholderText);  // the theme's secondary text
    text->setWordWrap(true);
    texts->addWidget(title, 0, Qt::AlignLeft);
    texts->addWidget(text);
    noticeBox->addLayout(texts, 1);
    rowBox->addWidget(notice_);

    buttonRow_ = new QWidget;
    buttonRow_->setObjectName(QStringLiteral("approvalButtonRow"));
    auto* buttonBox = new QHBoxLayout(buttonRow_);
    buttonBox->setContentsMargins(0, 0, 0, 0);
    openButton_ = new PushButton(QStringLiteral("Open Autostart Folder…"), ButtonStyle::bordered, ControlSize::small);
    openButton_->setObjectName(QStringLiteral("openAutostartFolder"));
    openButton_->setToolTip(QStringLiteral("The desktop starts the programs whose entries are in this folder when you "
                                           "log in"));
    // The section is the connection's context, so the lambda, which uses this, is dropped when the
    // section is destroyed.
    connect(openButton_, &QPushButton::clicked, this, [this] {
        // A user who never had an autostart entry has no folder yet; the file manager opens it empty.
        std::error_code ignored;
        // Failure is ignored on purpose: the URL is still opened. An existing folder is left as it
        // is.
        std::filesystem::create_directories(autostartFolder_, ignored);
        // The folder goes out as a file URL through the workspace; the test expects exactly
        // Url::fromFilePath(folder).absoluteString().
        workspace_.openURL(platform::Url::fromFilePath(autostartFolder_).absoluteString());
    });
    buttonBox->addWidget(openButton_);
    buttonBox->addStretch(1);
    rowBox->addWidget(buttonRow_);

    section_->addRow(row);
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(0, 0, 0, 0);
    box->addWidget(section_);

    // Subscribed last, once notice_ and buttonRow_ exist, because showStatus dereferences both.
    statusSubscription_ =
        manager_.statusStream().subscribe([this](const platform::LoginItemStatus& s) { showStatus(s); });
}

LaunchAtLoginSection::~LaunchAtLoginSection() = default;

void LaunchAtLoginSection::showStatus(platform::LoginItemStatus status) {
    // Only requiresApproval shows the notice; enabled, disabled and any other status hide the
    // notice and the button.
    const bool approval = status == platform::LoginItemStatus::requiresApproval;
    notice_->setVisible(approval);
    // The button also needs a folder: with the default empty autostartFolder_ the notice shows
    // alone.
    buttonRow_->setVisible(approval && !autostartFolder_.empty());
}

// The symbols take the theme's colours, known once the section is in its window.
void LaunchAtLoginSection::tintSymbol() {
    // The warning symbol is tinted orange and the button's link icon follows the button's own text
    // colour, both drawn at the widget's device pixel ratio.
    const QColor orange = toQColor(systemColors(themePalette(this)).orange);
    symbol_->setPixmap(IconRegistry::shared().templatePixmap("exclamationmark.triangle.fill",
                                                             {kSymbolSize, kSymbolSize}, orange, devicePixelRatioF()));
    openButton_->setIcon(QIcon(IconRegistry::shared().templatePixmap("link", {12, 12}, openButton_->textColor(),
                                                                     devicePixelRatioF())));
}

// The base handler runs first. Then the icons are tinted and the manager is re-read; the test
// shows that re-reading registers nothing.
void LaunchAtLoginSection::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    tintSymbol();
    manager_.refresh();
}

}  // namespace parlowen
