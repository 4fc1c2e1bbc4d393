#include "Parlowen/notepad/views/NotepadHUDController.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QScreen>
#include <QVBoxLayout>

#include "platform/accessibility/OwnWindowsAccessibility.h"
#include "platform/ui/AllDesktops.h"
#include "platform/ui/Announcer.h"

namespace parlowen {

// Closing (its close button, the window manager, Done) hides the window and
// tells the controller once per closing.
class NotepadHUDController::Window : public QWidget {
public:
    explicit Window(std::function<void()> willClose) : willClose_(std::move(willClose)) {}

protected:
    void closeEvent(QCloseEvent* event) override {
        if (isVisible()) willClose_();
        event->accept();
    }

private:
    std::function<void()> willClose_;
};

NotepadHUDController::NotepadHUDController(NotepadCoordinator& coordinator, PreferencesStore& preferences,
                                           NotepadContent::Services services, VisibleFrame visibleFrame)
    : coordinator_(coordinator), announcer_(services.announcer), visibleFrame_(std::move(visibleFrame)) {
    auto window = std::make_unique<Window>([this] { coordinator_.close(); });
    window->setObjectName(QStringLiteral("notepadWindow"));
    // Above the windows of every application; a standard, resizable window.
    window->setWindowFlags(Qt::Window | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                           Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint);
    window->setWindowTitle(QStringLiteral("Quon Notepad"));
    window->setAccessibleName(QStringLiteral("Quon Notepad"));
    platform::ui::joinAllDesktops(*window);
    window->resize(620, 480);
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    QWidget* raw = window.get();
    content_ = new NotepadContent(coordinator, preferences, std::move(services), [raw] { raw->close(); });
    layout->addWidget(content_);
    // Dictated where the caret is, like typed words, while the user is in it.
    QPlainTextEdit* editor = content_->editor();
    platform::OwnWindowsAccessibility::acceptDictation(editor, [editor](const std::string& text) {
        joinAfterAWord(*editor, QString::fromStdString(text));
    });
    window_ = std::move(window);
}

NotepadHUDController::~NotepadHUDController() = default;

void NotepadHUDController::joinAfterAWord(QPlainTextEdit& editor, const QString& dictated) {
    if (dictated.isEmpty() || dictated.front().isSpace() || dictated.front().isPunct()) return;
    QTextCursor cursor = editor.textCursor();
    const int start = cursor.position() - static_cast<int>(dictated.size());
    if (start <= 0 || editor.document()->characterAt(start - 1).isSpace()) return;
    // As the Notepad's own speech joins what it holds: one blank after a word.
    cursor.setPosition(start);
    cursor.insertText(QStringLiteral(" "));
    cursor.setPosition(start + 1 + static_cast<int>(dictated.size()));
    editor.setTextCursor(cursor);
}

std::optional<QRect> NotepadHUDController::primaryScreenFrame() {
    if (QScreen* screen = QGuiApplication::primaryScreen()) return screen->availableGeometry();
    return std::nullopt;
}

QPoint NotepadHUDController::origin(const QRect& frame, QSize size) {
    const double centreX = frame.x() + frame.width() / 2.0;
    const double centreY = frame.y() + frame.height() / 2.0;
    // Top-left coordinates: the bottom edge sits 40 points above the middle.
    return {static_cast<int>(std::lround(centreX - size.width() / 2.0)),
            static_cast<int>(std::lround(centreY - 40 - size.height()))};
}

void NotepadHUDController::bringToUser() {
    // One the compositor keeps on every desktop is on the user's desktop
    // unless the user took it off them: then the compositor moves it over, as
    // it stands. Wherever it is, it comes in front with the keyboard, as the
    // user left it.
    if (!window_->isVisible() || !platform::ui::followsAcrossDesktops(*window_)) {
        show();
        return;
    }
    platform::ui::bringToCurrentDesktop(*window_);
    shownWithoutKeyboard_ = false;
    platform::ui::bringForward(*window_);
    content_->editor()->setFocus(Qt::ActiveWindowFocusReason);
    logger_.info("notepad HUD brought to the user");
}

void NotepadHUDController::show() {
    shownWithoutKeyboard_ = false;
    platform::ui::showOnCurrentDesktop(*window_);
    // Placed once shown, when the frame around the content is known.
    if (auto frame = visibleFrame_ ? visibleFrame_() : std::nullopt)
        window_->move(origin(*frame, window_->frameGeometry().size()));
    window_->raise();
    window_->activateWindow();
    // "Start speaking or typing": keys go into the text, after what it holds,
    // never to the first button (a space there would stop the recording).
    QPlainTextEdit* editor = content_->editor();
    editor->moveCursor(QTextCursor::End);
    editor->setFocus(Qt::ActiveWindowFocusReason);
    announcer_.announce("Quon Notepad open. Start speaking or typing.", platform::ui::AnnouncementPriority::high);
    logger_.info("notepad HUD show");
}

bool NotepadHUDController::isBesideTheUser() const {
    return shownWithoutKeyboard_ && window_->isVisible() && !window_->isActiveWindow();
}

void NotepadHUDController::showWithoutKeyboard() {
    if (window_->isVisible()) {
        window_->raise();
        logger_.info("notepad HUD raised without the keyboard");
        return;
    }
    // The keyboard stays where the user is typing; a later show() activates
    // as usual. Where the compositor has to be asked first, it is shown once
    // it has answered.
    shownWithoutKeyboard_ = true;
    platform::ui::showWithoutActivating(*window_, [this] {
        if (auto frame = visibleFrame_ ? visibleFrame_() : std::nullopt)
            window_->move(origin(*frame, window_->frameGeometry().size()));
        window_->raise();
        // Ready for a click into it: the caret after what it holds.
        QPlainTextEdit* editor = content_->editor();
        editor->moveCursor(QTextCursor::End);
        editor->setFocus(Qt::OtherFocusReason);
        logger_.info("notepad HUD show without the keyboard");
    });
}

}  // namespace parlowen
