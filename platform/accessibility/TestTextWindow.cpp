// A small window for integration tests of the workspace and accessibility
// layers: a line edit, a password field and a button, one of them focused,
// and with --items a list of those words.
//
//   parlowen_test_text_window [--focus line|password|button|items] [--title TEXT] [--text TEXT]
//                             [--dialog modal|modeless] [--select all] [--clipboard TEXT]
//                             [--completions WORD,WORD...] [--in-frame yes] [--items WORD,WORD...]
//
// With --dialog, a dialog with a line edit of its own opens over the window
// and has the focus. With --completions, the line edit offers those words in
// a pop-up list as the user types their beginning; the list never takes the
// keyboard from the line edit. With --in-frame, the line edit sits in a
// frame whose focus goes to it, as the view around the text of KDE's editor
// component: the frame says it has the focus whenever the line edit has it.
// The list of --items sits in two such frames, one inside the other, as
// Dolphin's view of files. Prints "ready window=<id>" once shown, then
// "line=<text>", "password=<text>" or "dialog=<text>" whenever a field
// changes (the line edit then also "line-utf16=<length> caret=<position>",
// in UTF-16 units), "selection=<text>" whenever the line edit's selection
// does, and "focused" whenever one of its windows gets the keyboard focus.

#include <QApplication>
#include <QClipboard>
#include <QCompleter>
#include <QDialog>
#include <QFrame>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>
#include <QWidget>

#include <cstdio>
#include <string>

namespace {
void say(const QString& line) {
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}
}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QString focus = "line";
    QString title = "Parlowen test window";
    QString text;
    QString dialogKind;
    bool selectAll = false;
    QString clipboardText;
    QString completions;
    bool inFrame = false;
    QString items;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        QString value = QString::fromUtf8(argv[i + 1]);
        if (flag == "--focus") focus = value;
        else if (flag == "--title") title = value;
        else if (flag == "--text") text = value;
        else if (flag == "--dialog") dialogKind = value;
        else if (flag == "--select") selectAll = value == "all";
        else if (flag == "--clipboard") clipboardText = value;
        else if (flag == "--completions") completions = value;
        else if (flag == "--in-frame") inFrame = value == "yes";
        else if (flag == "--items") items = value;
    }

    QWidget window;
    window.setWindowTitle(title);
    auto* layout = new QVBoxLayout(&window);
    auto* line = new QLineEdit(text);
    line->setAccessibleName("Line");
    if (!completions.isEmpty()) line->setCompleter(new QCompleter(completions.split(','), line));
    auto* password = new QLineEdit;
    password->setEchoMode(QLineEdit::Password);
    password->setAccessibleName("Password");
    auto* button = new QPushButton("Button");
    if (inFrame) {
        auto* frame = new QFrame;
        (new QVBoxLayout(frame))->addWidget(line);
        frame->setFocusProxy(line);
        layout->addWidget(frame);
    } else {
        layout->addWidget(line);
    }
    layout->addWidget(password);
    layout->addWidget(button);
    QListWidget* list = nullptr;
    if (!items.isEmpty()) {
        list = new QListWidget;
        list->addItems(items.split(','));
        list->setCurrentRow(0);
        auto* inner = new QFrame;
        (new QVBoxLayout(inner))->addWidget(list);
        inner->setFocusProxy(list);
        auto* outer = new QFrame;
        (new QVBoxLayout(outer))->addWidget(inner);
        outer->setFocusProxy(list);
        layout->addWidget(outer);
    }
    QObject::connect(line, &QLineEdit::textChanged, [line](const QString& t) {
        say("line=" + t);
        // Counts that a NUL in the text cannot cut short, once the caret has settled.
        QTimer::singleShot(0, line, [line] {
            say(QString("line-utf16=%1 caret=%2").arg(line->text().size()).arg(line->cursorPosition()));
        });
    });
    QObject::connect(line, &QLineEdit::selectionChanged, [line] { say("selection=" + line->selectedText()); });
    QObject::connect(password, &QLineEdit::textChanged, [](const QString& t) { say("password=" + t); });

    window.resize(400, 120);
    window.show();
    // Without a window manager the window gets the focus only when it asks.
    window.activateWindow();
    if (focus == "button") button->setFocus();
    else if (focus == "items" && list) list->setFocus();
    else (focus == "password" ? password : line)->setFocus();
    if (selectAll) line->selectAll();

    QDialog dialog(&window);
    if (!dialogKind.isEmpty()) {
        dialog.setWindowTitle(title + " dialog");
        auto* dialogLayout = new QVBoxLayout(&dialog);
        auto* dialogLine = new QLineEdit;
        dialogLine->setAccessibleName("Dialog line");
        dialogLayout->addWidget(dialogLine);
        QObject::connect(dialogLine, &QLineEdit::textChanged, [](const QString& t) { say("dialog=" + t); });
        dialog.setModal(dialogKind == "modal");
        dialog.show();
        dialog.activateWindow();
        dialogLine->setFocus();
    }
    QTimer::singleShot(0, [&window] { say(QString("ready window=%1").arg(window.winId())); });
    // Key events reach the fields only once the window system has given the
    // window the focus: tests that type wait for this line.
    QObject::connect(&app, &QGuiApplication::focusWindowChanged, [clipboardText](QWindow* w) {
        if (!w) return;
        say("focused");
        if (!clipboardText.isEmpty() && QGuiApplication::clipboard()->text() != clipboardText) {
            QGuiApplication::clipboard()->setText(clipboardText);
            say("clipboard set");
        }
    });
    return app.exec();
}
