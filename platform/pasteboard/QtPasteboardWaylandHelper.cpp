// The pasteboard in a program on a Wayland desktop, for the pasteboard's
// desktop test:
//
//   pasteboard_wayland_helper TEXT [--without-window]
//
// Prints "refusal=<reason>" (empty when none) before it has any window, then
// shows a window, and once the compositor has given it the keyboard prints
// "refusal=<reason>" again, writes TEXT to the pasteboard and prints
// "written count=<change count>". With --without-window it shows none and
// writes at once, as a program without the keyboard would. It runs until it
// is ended.

#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <cstdio>
#include <string>

#include "platform/pasteboard/QtPasteboard.h"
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

    QWidget window;
    window.setWindowTitle("Pasteboard helper");
    window.resize(300, 100);
    window.show();
    bool done = false;
    QObject::connect(&app, &QGuiApplication::focusWindowChanged, [&](QWindow* focused) {
        if (!focused || done) return;
        done = true;
        say("refusal=" + pasteboard.accessRefusal().value_or(""));
        pasteboard.clearContents();
        pasteboard.setString(text);
        say("written count=" + std::to_string(pasteboard.changeCount()));
    });
    return app.exec();
}
