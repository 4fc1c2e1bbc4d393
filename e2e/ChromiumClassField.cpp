// The suite's stand-in for a browser or an Electron program: one text field
// that a paste reaches only through the clipboard, as a Chromium-class
// program's does (the program treats it so by its executable's name,
// "electron"). Its Ctrl+V reads the clipboard only after a delay, or never
// (a program whose paste key is swallowed), and each read's text goes into
// the field and, with the time it was asked for, into a file the road reads
// (e2e/ReadRecords.h).
//
//   electron <delay in ms | never> <file>

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>
#include <optional>

#include "e2e/ReadRecords.h"

namespace {

class SlowPasteField : public QLineEdit {
public:
    SlowPasteField(std::optional<int> delayMs, QString file) : delayMs_(delayMs), file_(std::move(file)) {}

protected:
    void keyPressEvent(QKeyEvent* event) override {
        if (!event->matches(QKeySequence::Paste)) return QLineEdit::keyPressEvent(event);
        event->accept();
        if (delayMs_) QTimer::singleShot(*delayMs_, this, [this] { readClipboard(); });
    }

private:
    void readClipboard() {
        // Taken before the request goes out: the clipboard's owner cannot
        // have heard of this read any earlier.
        const int asked = e2e::reads::timeOfDay();
        const QString text = QGuiApplication::clipboard()->text();
        insert(text);
        e2e::reads::append(file_.toStdString(), asked, text.toStdString());
    }

    std::optional<int> delayMs_;
    QString file_;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <delay in ms | never> <file>\n", argv[0]);
        return 2;
    }
    const QString delay = QString::fromUtf8(argv[1]);
    std::optional<int> delayMs;
    if (delay != QLatin1String("never")) delayMs = delay.toInt();
    QWidget window;
    window.setWindowTitle(QStringLiteral("Chromium-class field"));
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(new QLabel(QStringLiteral("A field that pastes late")));
    auto* field = new SlowPasteField(delayMs, QString::fromUtf8(argv[2]));
    field->setAccessibleName(QStringLiteral("Chromium-class field"));
    layout->addWidget(field);
    window.resize(700, 120);
    window.show();
    field->setFocus();
    return app.exec();
}
