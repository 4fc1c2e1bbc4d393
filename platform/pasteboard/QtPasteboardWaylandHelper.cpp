// The pasteboard in a program on a Wayland desktop, for the pasteboard's
// desktop test:
//
//   pasteboard_wayland_helper TEXT [--without-window | --own-copy]
//
// Prints "refusal=<reason>" (empty when none) before it has any window, then
// shows a window, and once the compositor has given it the keyboard prints
// "refusal=<reason>" again, writes TEXT to the pasteboard and prints
// "written count=<change count>". With --without-window it shows none and
// writes at once, as a program without the keyboard would. With --own-copy
// it copies TEXT with Qt's clipboard once its window has the keyboard, and
// once the compositor's data-control pasteboard of the same process has
// seen the copy, reads it through that one and prints "read=<text>
// ms=<milliseconds the read took>". It runs until it is ended.

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <cstdio>
#include <string>

#include "platform/pasteboard/QtPasteboard.h"
#include "platform/pasteboard/WaylandDataControlPasteboard.h"
#include "platform/runtime/Environment.h"

namespace {
void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 64;
    const std::string text = argv[1];
    QApplication app(argc, argv);
    platform::QtPasteboard pasteboard(platform::Environment::fromProcess());
    say("refusal=" + pasteboard.accessRefusal().value_or(""));
    if (argc > 2 && std::string(argv[2]) == "--without-window") {
        pasteboard.clearContents();
        pasteboard.setString(text);
        say("written count=" + std::to_string(pasteboard.changeCount()));
        return app.exec();
    }

    const bool ownCopy = argc > 2 && std::string(argv[2]) == "--own-copy";
    std::unique_ptr<platform::WaylandDataControlPasteboard> dataControl;
    if (ownCopy) {
        auto connected = platform::WaylandDataControlPasteboard::connect(platform::Environment::fromProcess());
        if (!connected) {
            say("error=" + connected.error().description);
            return 1;
        }
        dataControl = std::move(*connected);
        platform::readOwnCopiesFromQt(*dataControl);
    }
    const auto countAtStart = dataControl ? dataControl->changeCount() : 0;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (dataControl->changeCount() == countAtStart) return;
        poll.stop();
        QElapsedTimer took;
        took.start();
        const auto read = dataControl->string().value_or("");
        say("read=" + read + " ms=" + std::to_string(took.elapsed()));
    });

    QWidget window;
    window.setWindowTitle("Pasteboard helper");
    window.resize(300, 100);
    window.show();
    bool done = false;
    QObject::connect(&app, &QGuiApplication::focusWindowChanged, [&](QWindow* focused) {
        if (!focused || done) return;
        done = true;
        if (ownCopy) {
            QGuiApplication::clipboard()->setText(QString::fromStdString(text));
            poll.start(20);
            return;
        }
        say("refusal=" + pasteboard.accessRefusal().value_or(""));
        pasteboard.clearContents();
        pasteboard.setString(text);
        say("written count=" + std::to_string(pasteboard.changeCount()));
    });
    return app.exec();
}
