/*
 * Builds one API key block for an ApiKeyField and keeps it in step with the field. Every widget is
 * created once in the constructor, and user actions are forwarded to the field. Each change the
 * field publishes runs sync(), which recomputes what is visible, enabled and shown from the
 * field's current state. The view holds no key state of its own: the line edit's text is
 * overwritten by sync() whenever it differs from keyEntry(). The groq member gets its own header
 * variant, and the clipboard is checked only if the owner calls checkClipboardWhenActive.
 */
#include "Parlowen/preferences/views/ApiKeyFieldView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QEvent>
#include <QVBoxLayout>

#include "Parlowen/preferences/views/ViewHelpers.h"
#include "platform/ui/BecameActive.h"
#include "platform/ui/Buttons.h"
#include "platform/ui/DefaultActions.h"
#include "platform/ui/Fonts.h"
#include "platform/ui/IconRegistry.h"
#include "platform/ui/SymbolLabel.h"
#include "platform/ui/ThemeScope.h"

namespace parlowen {

using namespace platform::ui;
using prefviews::green;
using prefviews::orange;
using prefviews::q;
using prefviews::red;
using prefviews::secondary;

namespace {

// A muted caption: the placeholder-text colour role makes it read quieter than normal text.
QLabel* note(const QString& text, const char* name) {
    auto* l = new QLabel(text);
    l->setObjectName(name);
    l->setFont(systemFont(TextStyle::caption));
    l->setForegroundRole(QPalette::PlaceholderText);
    l->setWordWrap(true);
    return l;
}

PushButton* keyFieldButton(const QString& text, const char* name) {
    auto* b = new PushButton(text, ButtonStyle::bordered, ControlSize::small);
    b->setObjectName(name);
    return b;
}

}  // namespace

ApiKeyFieldView::ApiKeyFieldView(ApiKeyField& field, QWidget* parent) : QWidget(parent), field_(field) {
    const auto member = field.member();
    const auto& m = info(member);
    const bool groq = member == ApiKeyMember::groq;
    // The object name is the member's display name lowercased plus "KeyField"; for example, a name
    // "Abc" gives "abcKeyField".
    setObjectName(QString::fromUtf8(m.name.data(), static_cast<int>(m.name.size())).toLower() + "KeyField");
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(8);

    // Header.
    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    headerSymbol_ = new SymbolLabel("key.fill", 16, secondary);
    headerSymbol_->setObjectName("headerSymbol");
    // Header controls are vertically centred for the groq member and top-aligned for the others.
    header->addWidget(headerSymbol_, 0, groq ? Qt::AlignVCenter : Qt::AlignTop);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    title_ = new QLabel;
    title_->setObjectName("title");
    title_->setFont(systemFont(TextStyle::callout));
    caption_ = note({}, "caption");
    titles->addWidget(title_);
    titles->addWidget(caption_);
    header->addLayout(titles, 1);
    testButton_ = keyFieldButton(QStringLiteral("Test connection"), "testConnection");
    replaceKeyButton_ = keyFieldButton(QStringLiteral("Replace key…"), "replaceKey");
    removeButton_ = keyFieldButton(QStringLiteral("Remove"), "remove");
    groqReplaceButton_ = keyFieldButton(QStringLiteral("Replace"), "replace");
    // All four header buttons are always added; sync() decides which of them are visible.
    for (auto* b : {testButton_, replaceKeyButton_, removeButton_, groqReplaceButton_})
        header->addWidget(b, 0, groq ? Qt::AlignVCenter : Qt::AlignTop);
    box->addLayout(header);
    connect(testButton_, &QPushButton::clicked, this, [this] { field_.testConnection(); });
    connect(replaceKeyButton_, &QPushButton::clicked, this, [this] { field_.replace(); });
    // Both Replace buttons call replace(). sync() shows the groq one only for the groq member and
    // the other only for the rest.
    connect(groqReplaceButton_, &QPushButton::clicked, this, [this] { field_.replace(); });
    connect(removeButton_, &QPushButton::clicked, this, [this] { field_.remove(); });

    // A failed Remove, shown while the key is still configured.
    headerError_ = new ThemedLabel({}, red);
    headerError_->setObjectName("headerError");
    headerError_->setFont(systemFont(TextStyle::caption));
    headerError_->setWordWrap(true);
    box->addWidget(headerError_);

    // Test status.
    testStatus_ = new QWidget;
    testStatus_->setObjectName("testStatus");
    auto* status = new QHBoxLayout(testStatus_);
    status->setContentsMargins(0, 0, 0, 0);
    status->setSpacing(6);
    testProgress_ = new QProgressBar;
    testProgress_->setObjectName("testProgress");
    // A 0..0 range makes QProgressBar show an indeterminate busy indicator instead of a
    // percentage.
    testProgress_->setRange(0, 0);
    testProgress_->setTextVisible(false);
    testProgress_->setFixedSize(40, 8);
    testSymbol_ = new SymbolLabel("checkmark.circle.fill", 12, green);
    testSymbol_->setObjectName("testSymbol");
    testText_ = new ThemedLabel({}, secondary);
    testText_->setObjectName("testText");
    testText_->setFont(systemFont(TextStyle::caption));
    testText_->setWordWrap(true);
    // Plain text, so a result message is shown literally and never read as rich text.
    testText_->setTextFormat(Qt::PlainText);
    status->addWidget(testProgress_, 0, Qt::AlignVCenter);
    status->addWidget(testSymbol_, 0, Qt::AlignTop);
    status->addWidget(testText_, 1);
    box->addWidget(testStatus_);

    // Entry controls.
    entryArea_ = new QWidget;
    entryArea_->setObjectName("entryArea");
    auto* entryBox = new QVBoxLayout(entryArea_);
    entryBox->setContentsMargins(0, 0, 0, 0);
    entryBox->setSpacing(8);
    auto* entryRow = new QHBoxLayout;
    entryRow->setSpacing(8);
    entry_ = new QLineEdit;
    entry_->setObjectName("entry");
    // Password echo mode keeps the key hidden on screen.
    entry_->setEchoMode(QLineEdit::Password);
    entry_->setPlaceholderText(q(ApiKeyFieldText::placeholder(member)));
    entry_->setAccessibleName(q(std::string(m.name) + " API key"));
    save_ = new PushButton(QStringLiteral("Save"));
    save_->setObjectName("save");
    setDefaultAction(save_);
    cancel_ = new PushButton(QStringLiteral("Cancel"));
    cancel_->setObjectName("cancel");
    entryRow->addWidget(entry_, 1);
    entryRow->addWidget(save_);
    entryRow->addWidget(cancel_);
    entryBox->addLayout(entryRow);
    // textEdited fires only for user edits, not for setText. As a result, sync() writing the
    // field's value back does not call setKeyEntry again.
    connect(entry_, &QLineEdit::textEdited, this, [this](const QString& text) { field_.setKeyEntry(text.toStdString()); });
    // Return in the field saves; an entry of spaces changes nothing.
    connect(entry_, &QLineEdit::returnPressed, this, [this] { field_.save(); });
    connect(save_, &QPushButton::clicked, this, [this] { field_.save(); });
    connect(cancel_, &QPushButton::clicked, this, [this] { field_.cancel(); });

    pasteNote_ = note(QStringLiteral("Pasted from your clipboard — review the value above and click Save."), "pasteNote");
    entryBox->addWidget(pasteNote_);
    saveError_ = new ThemedLabel({}, red);
    saveError_->setObjectName("saveError");
    saveError_->setFont(systemFont(TextStyle::caption));
    saveError_->setWordWrap(true);
    entryBox->addWidget(saveError_);

    auto* linkRow = new QHBoxLayout;
    // The button is kept in link_ so tintLink() can recolour its icon later.
    auto* link = keyFieldButton(q(std::string(m.linkLabel)), "keyPage");
    link_ = link;
    connect(link, &QPushButton::clicked, this, [this] { field_.openKeyPage(); });
    linkRow->addWidget(link);
    linkRow->addStretch(1);
    entryBox->addLayout(linkRow);
    // The terminal hint and command appear only for members whose info has a terminal command.
    if (m.hasTerminalCommand) {
        entryBox->addWidget(note(QStringLiteral("Or add via terminal (won't echo to shell history):"), "terminalHint"));
        auto* command = new QLabel(q(ApiKeyFieldText::terminalCommand(member)));
        command->setObjectName("terminalCommand");
        command->setFont(systemFont(TextStyle::caption, std::nullopt, FontDesign::monospaced));
        command->setForegroundRole(QPalette::PlaceholderText);
        // Selectable so the user can copy the command into a terminal.
        command->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        command->setWordWrap(true);
        entryBox->addWidget(command);
    }
    box->addWidget(entryArea_);

    // The published value is ignored: any change triggers a full sync(). The subscription is held
    // in subscriptions_.
    subscriptions_ += field_.changes().subscribe([this](const std::uint64_t&) { sync(); });
    // The first sync() draws the current state before any change arrives.
    sync();
}

// The link's symbol takes the button's text colour, known once in the window.
void ApiKeyFieldView::tintLink() {
    // Draws the link symbol as a template pixmap in the button's current text colour, at the
    // widget's pixel ratio. It runs on show and on palette change, so a theme switch recolours it.
    link_->setIcon(QIcon(IconRegistry::shared().templatePixmap("link", {12, 12}, link_->textColor(), devicePixelRatioF())));
}

void ApiKeyFieldView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    tintLink();
}

void ApiKeyFieldView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Only palette changes re-tint; other change events just pass to QWidget.
    if (event->type() == QEvent::PaletteChange) tintLink();
}

void ApiKeyFieldView::checkClipboardWhenActive(BecameActiveSource& source) {
    // Each became-active event asks the field to check the clipboard. Calling this twice
    // subscribes twice.
    subscriptions_ += source.subscribe([this] { field_.clipboardCheck(); });
}

void ApiKeyFieldView::sync() {
    const auto member = field_.member();
    const bool groq = member == ApiKeyMember::groq;
    const bool configured = field_.configured();
    const bool present = field_.keyPresent();
    const bool hasTest = info(member).hasConnectionTest;

    // Three header states. Groq's symbol and title depend only on whether a key is present, and it
    // always shows the caption. A configured key shows the green check and the keychain note.
    // Otherwise a present key reads as being replaced, and a missing one gets the orange warning.
    if (groq) {
        if (present) headerSymbol_->setSymbol("key.fill", secondary);
        else headerSymbol_->setSymbol("exclamationmark.triangle.fill", orange);
        title_->setText(q(present ? ApiKeyFieldText::titleConfigured(member) : ApiKeyFieldText::titleMissing(member)));
        caption_->setText(q(ApiKeyFieldText::caption(member)));
    } else if (configured) {
        headerSymbol_->setSymbol("checkmark.circle.fill", green);
        title_->setText(q(ApiKeyFieldText::titleConfigured(member)));
        caption_->setText(q(ApiKeyFieldText::keychainNote(member)));
    } else {
        if (present) headerSymbol_->setSymbol("key.fill", secondary);
        else headerSymbol_->setSymbol("exclamationmark.triangle.fill", orange);
        title_->setText(q(present ? ApiKeyFieldText::titleReplacing(member) : ApiKeyFieldText::titleMissing(member)));
        caption_->setText(q(ApiKeyFieldText::caption(member)));
    }
    // The header buttons appear only once configured. Test also needs the member to have a
    // connection test, Remove needs hasRemove, and Test and Remove are disabled while testing or
    // busy.
    testButton_->setVisible(configured && hasTest);
    testButton_->setEnabled(!field_.isTesting());
    replaceKeyButton_->setVisible(configured && !groq);
    removeButton_->setVisible(configured && info(member).hasRemove);
    removeButton_->setEnabled(!field_.isBusy());
    groqReplaceButton_->setVisible(configured && groq);

    const bool headerError = configured && field_.saveError().has_value();
    headerError_->setVisible(headerError);
    if (headerError) headerError_->setText(QStringLiteral("Save failed: ") + q(*field_.saveError()));

    // Test status: testing, then the last result.
    const auto& result = field_.testResult();
    // A member without a connection test never shows the status row, even if the field reports
    // testing.
    const bool testing = hasTest && field_.isTesting();
    // The row shows while a test runs or once a result exists. When neither holds, it is hidden
    // and its text is left as it was.
    testStatus_->setVisible(hasTest && (testing || result.has_value()));
    testProgress_->setVisible(testing);
    testSymbol_->setVisible(!testing && result.has_value());
    if (testing) {
        testText_->setText(QStringLiteral("Testing connection…"));
    } else if (result && result->isSuccess()) {
        testSymbol_->setSymbol("checkmark.circle.fill", green);
        testText_->setText(QStringLiteral("Connected — key works."));
    } else if (result) {
        testSymbol_->setSymbol("xmark.circle.fill", red);
        testText_->setText(q(result->message));
    }
    // The failure is red and at most three lines; the others are quiet.
    const bool failed = !testing && result && !result->isSuccess();
    // A failed result is clamped to three lines; for example, a line spacing of 15 px gives a
    // maximum height of 45. Any other state lifts the limit with QWIDGETSIZE_MAX.
    testText_->setMaximumHeight(failed ? testText_->fontMetrics().lineSpacing() * 3 : QWIDGETSIZE_MAX);
    testText_->setInk(failed ? red : secondary);

    entryArea_->setVisible(field_.entryShown());
    // Written only when the text differs, so a sync() after each keystroke does not replace the
    // text the user is typing.
    if (entry_->text().toStdString() != field_.keyEntry()) entry_->setText(q(field_.keyEntry()));
    // Save needs the field to accept the entry and no operation to be in progress.
    save_->setEnabled(field_.canSave() && !field_.isBusy());
    // Cancel shows only when a key is already present.
    cancel_->setVisible(present);
    // The paste note needs both a paste and a non-empty entry, so clearing the entry hides it.
    pasteNote_->setVisible(field_.pastedFromClipboard() && !field_.keyEntry().empty());
    const bool entryError = field_.saveError().has_value() && !configured;
    saveError_->setVisible(entryError);
    if (entryError) saveError_->setText(QStringLiteral("Save failed: ") + q(*field_.saveError()));
}

}  // namespace parlowen
