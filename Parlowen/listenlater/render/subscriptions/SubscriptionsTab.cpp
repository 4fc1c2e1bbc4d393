/*
 * Builds the Subscriptions page: a scroll area holding one section that lists connected hosts with
 * Remove buttons and one that offers preset publisher buttons and a custom-address field with Go.
 * The widgets only pass clicks and text on to SubscriptionsTabModel. The model's observables drive
 * the page back: customURL enables Go, connectedHosts rebuilds the list, and signInTarget opens or
 * closes the sign-in sheet. Symbol labels store their symbol name as a property so that tint can
 * draw them in the theme's colours after each rebuild. The open sheet is tracked by sheet_ and
 * sheetId_, so a finished signal from a sheet that has already been replaced is ignored.
 */
#include "Parlowen/listenlater/render/subscriptions/SubscriptionsTab.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QVBoxLayout>

#include "Parlowen/services/look/ThemePalette.h"
#include "platform/ui/Bindings.h"
#include "platform/ui/Buttons.h"
#include "platform/ui/Fonts.h"
#include "platform/ui/Forms.h"
#include "platform/ui/IconRegistry.h"
#include "platform/ui/ThemeScope.h"

namespace parlowen {

using namespace platform::ui;

namespace {

// Pixel size of every symbol, used both for the label's fixed size and for the pixmap that tint
// renders into it.
constexpr int kTabSymbolSize = 16;
constexpr const char* kSymbolName = "parlowen.symbol";  // the symbol a label shows, for tinting

QString tabText(const std::string& s) { return QString::fromStdString(s); }

// The label starts with no pixmap. Only tint draws it, finding it by the object name "symbol" and
// reading kSymbolName to choose the image.
QLabel* symbolLabel(const char* symbol) {
    auto* label = new QLabel;
    label->setObjectName(QStringLiteral("symbol"));
    label->setFixedSize(kTabSymbolSize, kTabSymbolSize);
    label->setProperty(kSymbolName, QString::fromLatin1(symbol));
    return label;
}

// Return in the custom-site field opens nothing: only "Go" does. The field
// keeps the key, so no default action of the window sees it either.
class SwallowReturn : public QObject {
public:
    using QObject::QObject;
    // For Return or Enter, ShortcutOverride is accepted but still passed on (returns false), which
    // claims the key for the field instead of a shortcut. The KeyPress that follows is consumed
    // (returns true), so the line edit never acts on it.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride) {
            const auto key = static_cast<QKeyEvent*>(event)->key();
            if (key == Qt::Key_Return || key == Qt::Key_Enter) {
                event->accept();
                return event->type() == QEvent::KeyPress;
            }
        }
        return QObject::eventFilter(watched, event);
    }
};

}  // namespace

// deps_ is kept for building sheets later. model_ reads its hosts from the defaults as it is
// constructed.
SubscriptionsTab::SubscriptionsTab(Dependencies dependencies, QWidget* parent)
    : QWidget(parent), deps_(dependencies), model_(dependencies.defaults) {
    setObjectName(QStringLiteral("subscriptionsTab"));

    auto* form = new QWidget;
    form->setObjectName(QStringLiteral("form"));
    auto* stack = new QVBoxLayout(form);
    stack->setContentsMargins(20, 20, 20, 20);
    stack->setSpacing(20);

    connected_ = new Section(QString::fromUtf8(kConnectedPublishersHeader));
    connected_->setObjectName(QStringLiteral("connectedPublishers"));
    connected_->setFooter(kSubscriptionsFooter);
    stack->addWidget(connected_);

    add_ = new Section(QString::fromUtf8(kAddPublisherHeader));
    add_->setObjectName(QStringLiteral("addPublisher"));
    // One borderless button per preset, in model order. The button holds its own row layout: the
    // name on the left and a link symbol on the right.
    for (const auto& preset : model_.presets()) {
        auto* button = new PushButton(QString(), ButtonStyle::plain);
        button->setObjectName(QStringLiteral("preset"));
        // The button's own text is empty, so this is the only name assistive tools get for it.
        button->setAccessibleName(tabText(preset.name));
        auto* row = new QHBoxLayout(button);
        row->setContentsMargins(0, 2, 0, 2);
        auto* name = new QLabel(tabText(preset.name));
        name->setObjectName(QStringLiteral("name"));
        // Lets clicks on the label fall through to the button underneath.
        name->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(name, 0, Qt::AlignVCenter);
        row->addStretch(1);
        auto* symbol = symbolLabel("arrow.up.right.square");
        symbol->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(symbol, 0, Qt::AlignVCenter);
        // Makes the button at least as tall as the row laid out inside it.
        button->setMinimumHeight(row->sizeHint().height());
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // Only the id is captured. A click looks the preset up again in model_.presets(), so the
        // lambda never holds a reference into that vector, and no match opens nothing.
        const auto id = preset.id;
        connect(button, &QPushButton::clicked, this, [this, id] {
            for (const auto& p : model_.presets())
                if (p.id == id) model_.open(p);
        });
        add_->addRow(button);
    }

    auto* custom = new QWidget;
    custom->setObjectName(QStringLiteral("customSite"));
    auto* customRow = new QHBoxLayout(custom);
    customRow->setContentsMargins(0, 0, 0, 0);
    customURL_ = new QLineEdit;
    customURL_->setObjectName(QStringLiteral("customURL"));
    customURL_->setPlaceholderText(QString::fromUtf8(kCustomSitePlaceholder));
    // Its only label: a screen reader names the field by it, also once text is typed.
    customURL_->setAccessibleName(QString::fromUtf8(kCustomSitePlaceholder));
    // The filter is parented to the field, so it is deleted along with it.
    customURL_->installEventFilter(new SwallowReturn(customURL_));
    customRow->addWidget(customURL_, 1, Qt::AlignVCenter);
    go_ = new PushButton(QString::fromLatin1(kGoText), ButtonStyle::bordered);
    go_->setObjectName(QStringLiteral("go"));
    // Keeps Go from becoming a default button, so Return never presses it.
    go_->setAutoDefault(false);
    connect(go_, &QPushButton::clicked, this, [this] { model_.openCustomSite(); });
    customRow->addWidget(go_, 0, Qt::AlignVCenter);
    add_->addRow(custom);
    stack->addWidget(add_);
    stack->addStretch(1);

    // The form tracks the viewport's width and scrolls only vertically. Neither background is
    // filled, so the window's theme colour shows through.
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("scroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    form->setAutoFillBackground(false);
    scroll->setWidget(form);
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(0, 0, 0, 0);
    box->addWidget(scroll);

    // Typing updates model_.customURL, and openCustomSite clearing the model also empties the
    // field.
    bindText(customURL_, platform::ui::Property<std::string>(model_.customURL));
    subscriptions_ += model_.customURL.subscribe(
        [this](const std::string& text) { go_->setEnabled(SubscriptionsTabModel::normalizedCustomURL(text).has_value()); });
    subscriptions_ +=
        model_.connectedHosts.subscribe([this](const std::vector<std::string>& hosts) { showHosts(hosts); });
    subscriptions_ +=
        model_.signInTarget.subscribe([this](const std::optional<SignInTarget>& target) { present(target); });
    // Draws the preset symbols just built; showEvent later refreshes the list, and showHosts tints
    // again.
    tint();
}

// Subscriptions are dropped first so that no model change can reach a page being destroyed.
// lifetime_, which wraps the Connect callback given to the sheet, is ended next. The sheet is
// parented to window() rather than to this page, so the page deletes it itself.
SubscriptionsTab::~SubscriptionsTab() {
    subscriptions_.clear();
    lifetime_.end();
    delete sheet_.data();
}

// Rebuilds every row from scratch in the order given, showing a placeholder line when the list is
// empty.
void SubscriptionsTab::showHosts(const std::vector<std::string>& hosts) {
    connected_->clearRows();
    if (hosts.empty()) {
        auto* none = new QLabel(QString::fromUtf8(kNoPublishersText));
        none->setObjectName(QStringLiteral("noPublishers"));
        none->setForegroundRole(QPalette::PlaceholderText);  // the theme's secondary text
        connected_->addRow(none);
    }
    for (const auto& host : hosts) {
        auto* row = new QWidget;
        row->setObjectName(QStringLiteral("connectedHost"));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->addWidget(symbolLabel("checkmark.seal.fill"), 0, Qt::AlignVCenter);
        auto* text = new QLabel(tabText(host));
        text->setObjectName(QStringLiteral("host"));
        // Host strings are shown literally and never parsed as rich text.
        text->setTextFormat(Qt::PlainText);
        line->addWidget(text, 0, Qt::AlignVCenter);
        line->addStretch(1);
        auto* remove = new PushButton(QString::fromLatin1(kRemoveText), ButtonStyle::plain);
        remove->setObjectName(QStringLiteral("remove"));
        remove->setAutoDefault(false);
        // The host is captured by value. model_.remove rewrites connectedHosts, which runs this
        // method again.
        connect(remove, &QPushButton::clicked, this, [this, host] { model_.remove(host); });
        line->addWidget(remove, 0, Qt::AlignVCenter);
        connected_->addRow(row);
    }
    // The new check symbols have no pixmap until this call.
    tint();
}

// Shows the sheet for target, replaces an older sheet, or closes the current one when target is
// empty.
void SubscriptionsTab::present(const std::optional<SignInTarget>& target) {
    if (!target) {
        // The sheet is gone (or going): nothing to keep.
        sheetId_.reset();
        // sheet_ is cleared before close. The finished handler then finds sheetId_ reset and
        // returns, so signInClosed is not called a second time.
        if (auto* sheet = sheet_.data()) {
            sheet_ = nullptr;
            sheet->close();
        }
        return;
    }
    // The same target again means its sheet is already open.
    if (sheetId_ == target->id) return;
    sheetId_ = target->id;  // first, so that the replaced sheet's closing is not taken for this one's
    // The old sheet's finished handler sees a different sheetId_ and returns, so it cannot clear
    // the new target in the model.
    if (auto* old = sheet_.data()) {
        sheet_ = nullptr;
        old->close();
    }
    auto guardedConnected = lifetime_.guard([this](const std::string& host) { model_.signInConnected(host); });
    // Parented to the page's window, so the sheet opens over the whole host window.
    auto* sheet = new MacPublisherSignInView(deps_, target->url, guardedConnected, window());
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet_ = sheet;
    const auto id = target->id;
    // Runs for Done, Escape or Connect. signInClosed sets signInTarget to none, which calls
    // present(nullopt); sheet_ is already null there, so nothing closes twice.
    connect(sheet, &QDialog::finished, this, [this, id] {
        if (sheetId_ != id) return;  // a sheet this page already replaced
        sheet_ = nullptr;
        model_.signInClosed();
    });
    sheet->open();
}

// The symbols take the theme's colours, known once the page is in its window.
void SubscriptionsTab::tint() {
    const auto palette = themePalette(this);
    const auto colors = systemColors(palette);
    for (auto* label : findChildren<QLabel*>(QStringLiteral("symbol"))) {
        const auto symbol = label->property(kSymbolName).toString().toStdString();
        // The check seal is drawn in green and every other symbol in the secondary colour.
        const QColor color = toQColor(symbol == "checkmark.seal.fill" ? colors.green : colors.secondary);
        label->setPixmap(
            IconRegistry::shared().templatePixmap(symbol, {kTabSymbolSize, kTabSymbolSize}, color, devicePixelRatioF()));
    }
}

void SubscriptionsTab::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The page does not watch the store, so each showing reads the list again.
    model_.refreshConnectedHosts();  // tints the symbols too
}

}  // namespace parlowen
