/*
 * Answers focused-element queries with this program's own text widget when that widget is marked
 * for dictation and has the focus in the active window, and passes every other query to the
 * wrapped system view. `acceptDictation` marks a field with a dynamic property and can attach a
 * `DictationListener` child, which is later found by its object name. `OwnTextElement` holds the
 * focused widget through a `QPointer` and reads or writes it by its concrete type. After
 * `setSelectedText` inserts text, it calls the field's listener. Each query reads the property
 * again, so a field must be marked before a query can find it.
 */
#include "platform/accessibility/OwnWindowsAccessibility.h"

#include <unistd.h>

#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTextCursor>
#include <QTextEdit>

namespace platform {

namespace {

// Dynamic property read with `toBool`, so a field that never got it counts as not accepting
// dictation.
constexpr const char* kAcceptsDictation = "parlowenAcceptsDictation";
// Object name the listener gives itself, so `tell` and `acceptDictation` can find it among the
// field's direct children.
constexpr const char* kDictationListener = "parlowenDictationListener";

// Who hears what dictation writes into one field: a child of the field, so
// it goes with it.
class DictationListener : public QObject {
public:
    // With the field as its Qt parent, the listener is deleted along with the field.
    DictationListener(QWidget* field, std::function<void(const std::string&)> onDictated)
        : QObject(field), onDictated_(std::move(onDictated)) {
        setObjectName(kDictationListener);
    }
    // Does nothing when the field has no listener; the cast assumes that the child with this name
    // is a `DictationListener`.
    static void tell(QWidget* field, const std::string& text) {
        if (auto* listener = field->findChild<QObject*>(kDictationListener, Qt::FindDirectChildrenOnly))
            static_cast<DictationListener*>(listener)->onDictated_(text);
    }

private:
    std::function<void(const std::string&)> onDictated_;
};

// One of our own text widgets as an accessible element; it answers "gone"
// once the widget is destroyed.
class OwnTextElement : public AccessibleElement {
public:
    explicit OwnTextElement(QWidget* widget) : widget_(widget) {}

    // The element only ever wraps a widget of this process.
    Result<pid_t> processIdentifier() override { return ::getpid(); }
    // Any echo mode other than `Normal` is reported as a password field; a destroyed widget casts
    // to null and falls through to "text".
    Result<std::string> roleName() override {
        if (auto* line = qobject_cast<QLineEdit*>(widget_.data()); line && line->echoMode() != QLineEdit::Normal)
            return std::string(kPasswordTextRole);
        return std::string("text");
    }
    // A field is writable only when it is both editable and enabled; unknown widget types answer
    // false.
    Result<bool> isSelectedTextSettable() override {
        if (!widget_) return gone();
        if (auto* line = qobject_cast<QLineEdit*>(widget_.data())) return !line->isReadOnly() && line->isEnabled();
        if (auto* plain = qobject_cast<QPlainTextEdit*>(widget_.data())) return !plain->isReadOnly() && plain->isEnabled();
        if (auto* rich = qobject_cast<QTextEdit*>(widget_.data())) return !rich->isReadOnly() && rich->isEnabled();
        return false;
    }
    // Each insert call puts the text at the cursor and replaces any selection. The listener runs
    // after the insert, so writing "spoken" into "typed " hands it "spoken" while the field
    // already reads "typed spoken".
    Status setSelectedText(const std::string& text) override {
        auto settable = isSelectedTextSettable();
        if (!settable) return fail(settable.error());
        // A read-only or disabled field is refused before anything is inserted.
        if (!*settable) return fail(accessibilityError(AccessibilityErrorCode::attributeUnsupported, "read-only"));
        const QString q = QString::fromStdString(text);
        if (auto* line = qobject_cast<QLineEdit*>(widget_.data())) line->insert(q);
        else if (auto* plain = qobject_cast<QPlainTextEdit*>(widget_.data())) plain->insertPlainText(q);
        else if (auto* rich = qobject_cast<QTextEdit*>(widget_.data())) rich->insertPlainText(q);
        // An empty write is not reported as dictation.
        if (!text.empty()) DictationListener::tell(widget_, text);
        return ok();
    }
    Result<std::string> selectedText() override {
        if (!widget_) return gone();
        if (auto* line = qobject_cast<QLineEdit*>(widget_.data())) return line->selectedText().toStdString();
        // `QTextCursor` marks paragraph breaks with U+2029, which is turned into '\n' here.
        return cursorOf().selectedText().replace(QChar::ParagraphSeparator, '\n').toStdString();
    }
    // A collapsed selection comes back as the cursor position twice; for example, "Hi there" with
    // the cursor at the end gives {8, 8}.
    Result<AccessibleTextRange> selectionRange() override {
        if (!widget_) return gone();
        if (auto* line = qobject_cast<QLineEdit*>(widget_.data())) {
            if (!line->hasSelectedText()) return AccessibleTextRange{line->cursorPosition(), line->cursorPosition()};
            return AccessibleTextRange{line->selectionStart(), line->selectionEnd()};
        }
        const QTextCursor c = cursorOf();
        return AccessibleTextRange{c.selectionStart(), c.selectionEnd()};
    }
    Result<std::string> value() override {
        if (!widget_) return gone();
        if (auto* line = qobject_cast<QLineEdit*>(widget_.data())) return line->text().toStdString();
        if (auto* plain = qobject_cast<QPlainTextEdit*>(widget_.data())) return plain->toPlainText().toStdString();
        if (auto* rich = qobject_cast<QTextEdit*>(widget_.data())) return rich->toPlainText().toStdString();
        return std::string();
    }
    Result<AccessibleWindow> window() override {
        if (!widget_) return gone();
        QWidget* top = widget_->window();
        // Only the exact `Qt::Dialog` window type counts as a dialog.
        const bool dialog = top->windowType() == Qt::Dialog;
        return AccessibleWindow{.modal = top->isModal(),
                                .subrole = std::string(dialog ? kDialogSubrole : kStandardWindowSubrole)};
    }

private:
    static std::unexpected<Error> gone() {
        return fail(accessibilityError(AccessibilityErrorCode::invalidElement, "the field is gone"));
    }
    // Returns a null cursor for widget types other than the two text edits.
    QTextCursor cursorOf() const {
        if (auto* plain = qobject_cast<QPlainTextEdit*>(widget_.data())) return plain->textCursor();
        if (auto* rich = qobject_cast<QTextEdit*>(widget_.data())) return rich->textCursor();
        return {};
    }
    // Goes null when the widget is destroyed, and that is how most methods detect "gone".
    QPointer<QWidget> widget_;
};

}  // namespace

// Deleting the previous listener (a no-op when there is none) keeps at most one listener per
// field. Calling this without a callback removes the listener but leaves the field accepting
// dictation.
void OwnWindowsAccessibility::acceptDictation(QWidget* field, std::function<void(const std::string&)> onDictated) {
    field->setProperty(kAcceptsDictation, true);
    delete field->findChild<QObject*>(kDictationListener, Qt::FindDirectChildrenOnly);
    if (onDictated) new DictationListener(field, std::move(onDictated));
}

std::shared_ptr<AccessibleElement> OwnWindowsAccessibility::ownFocusedField() const {
    // Checking `qApp` first avoids querying widgets when no application object exists.
    if (!qApp || !QApplication::activeWindow()) return nullptr;
    QWidget* focus = QApplication::focusWidget();
    // The focus widget must be in the active window and carry the property; each call builds a new
    // element.
    if (focus && focus->window() == QApplication::activeWindow() && focus->property(kAcceptsDictation).toBool())
        return std::make_shared<OwnTextElement>(focus);
    return nullptr;
}

Result<std::shared_ptr<AccessibleElement>> OwnWindowsAccessibility::focusedElement() {
    // When our own field answers, the system view is never asked.
    if (auto own = ownFocusedField()) return own;
    return system_.focusedElement();
}

Result<std::shared_ptr<AccessibleElement>> OwnWindowsAccessibility::searchFocusedElement() {
    if (auto own = ownFocusedField()) return own;
    return system_.searchFocusedElement();
}

}  // namespace platform
