// Shows one window of each kind that follows the user from desktop to
// desktop, and one that does not, for the desktop tests:
//
//   all_desktops_helper [--no-follower]
//
// Its ordinary windows ask KWin to keep them on every desktop, as the
// program's do, unless --no-follower says to do without.
//
// The windows (title, key): a floating panel ("Panel", panel), a keyable
// panel ("Keyable panel", keyable), a window host ("Window", window) and a
// plain top-level widget kept above others ("Plain window", plain), all on
// every desktop; and a window host that is not ("Left behind", left). A
// plain top-level widget kept above others on every desktop ("Quiet") stays
// hidden until asked for. Once all the others are shown it prints
//   shown panel=<id> keyable=<id> window=<id> plain=<id> left=<id>
// Then it reads commands from descriptor 3, one a line:
//   cycle    hides every window and shows it again, then prints "cycled"
//   present  shows every window again while it is shown, then prints "presented"
//   bring    asks for every window to come to the current desktop when it is
//            elsewhere (bringToCurrentDesktop), then prints "brought"
//   follows  prints "follows panel=<0|1> keyable=... window=... plain=... left=...":
//            whether each follows the user to every desktop, as the window knows it
//   quiet      shows "Quiet" without taking the keyboard (showWithoutActivating),
//              then prints "quiet shown"
//   showquiet  shows "Quiet" as a window the user opens, activated, then
//              prints "showquiet shown"
//   hidequiet  hides "Quiet", then prints "hidequiet hidden"
// It ends at the end of its input.

#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QSocketNotifier>
#include <QVBoxLayout>

#include <cstdio>
#include <memory>
#include <string>

#include "platform/runtime/Environment.h"
#include "platform/ui/AllDesktops.h"
#include "platform/ui/FloatingPanel.h"
#include "platform/ui/KWinDesktopFollower.h"
#include "platform/ui/WindowHost.h"

namespace {

using platform::ui::FloatingPanel;
using platform::ui::KeyablePanel;
using platform::ui::WindowHost;

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void label(QWidget& window, const QString& text) {
    auto* box = window.layout() ? window.layout() : new QVBoxLayout(&window);
    box->addWidget(new QLabel(text));
    window.setAutoFillBackground(true);
}

struct Windows {
    FloatingPanel panel;
    KeyablePanel keyable;
    WindowHost window{QStringLiteral("Window"), WindowHost::Options{.size = {320, 200}}};
    QWidget plain{nullptr, Qt::Window | Qt::WindowStaysOnTopHint};
    WindowHost left{QStringLiteral("Left behind"), WindowHost::Options{.size = {320, 200}}};
    // Kept above others, as the Notepad is.
    QWidget quiet{nullptr, Qt::Window | Qt::WindowStaysOnTopHint};

    Windows() {
        int y = 40;
        for (FloatingPanel* p : {&panel, static_cast<FloatingPanel*>(&keyable)}) {
            p->setContentSize({240, 80});
            p->move(900, y);
            y += 120;
        }
        panel.setWindowTitle(QStringLiteral("Panel"));
        keyable.setWindowTitle(QStringLiteral("Keyable panel"));
        plain.setWindowTitle(QStringLiteral("Plain window"));
        plain.resize(320, 200);
        quiet.setWindowTitle(QStringLiteral("Quiet"));
        quiet.resize(320, 200);
        label(quiet, QStringLiteral("Quiet"));
        label(panel, QStringLiteral("Panel"));
        label(keyable, QStringLiteral("Keyable panel"));
        label(plain, QStringLiteral("Plain window"));
        window.setContent(new QLabel(QStringLiteral("Window")));
        left.setContent(new QLabel(QStringLiteral("Left behind")));
        for (QWidget* w : {static_cast<QWidget*>(&panel), static_cast<QWidget*>(&keyable),
                           static_cast<QWidget*>(&window), &plain, &quiet})
            platform::ui::joinAllDesktops(*w);
    }

    // Each the way its owner shows it.
    void show() {
        panel.orderFrontRegardless();
        keyable.orderFrontRegardless();
        left.showAndActivate();
        window.showAndActivate();
        platform::ui::showOnCurrentDesktop(plain);
        plain.raise();
        plain.activateWindow();
    }

    void bring() {
        for (QWidget* w : {static_cast<QWidget*>(&panel), static_cast<QWidget*>(&keyable),
                           static_cast<QWidget*>(&window), &plain, static_cast<QWidget*>(&left)})
            platform::ui::bringToCurrentDesktop(*w);
    }

    void hide() {
        panel.orderOut();
        keyable.orderOut();
        window.orderOut();
        left.orderOut();
        plain.close();
    }

    std::string ids() {
        auto id = [](QWidget& w) { return std::to_string(w.winId()); };
        return "panel=" + id(panel) + " keyable=" + id(keyable) + " window=" + id(window) + " plain=" + id(plain) +
               " left=" + id(left);
    }

    std::string follows() {
        auto of = [](QWidget& w) { return platform::ui::followsAcrossDesktops(w) ? "1" : "0"; };
        return std::string("panel=") + of(panel) + " keyable=" + of(keyable) + " window=" + of(window) +
               " plain=" + of(plain) + " left=" + of(left);
    }
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    // Ends after the windows, at the end of the input, taking its scripts out of KWin.
    std::unique_ptr<platform::ui::DesktopFollower> follower;
    if (!(argc > 1 && std::string(argv[1]) == "--no-follower"))
        follower = platform::ui::makeKWinDesktopFollower(platform::Environment::fromProcess());
    platform::ui::setDesktopFollower(follower.get());
    Windows windows;
    windows.show();
    say("shown " + windows.ids());

    std::string pending;
    QSocketNotifier commands(3, QSocketNotifier::Read);
    QObject::connect(&commands, &QSocketNotifier::activated, [&] {
        char buffer[256];
        const ssize_t n = ::read(3, buffer, sizeof buffer);
        if (n <= 0) {
            commands.setEnabled(false);
            // exit, not quit: quit first closes the windows, and a window host refuses that.
            QApplication::exit(0);
            return;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            const std::string command = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (command == "cycle") {
                windows.hide();
                windows.show();
                say("cycled " + windows.ids());
            } else if (command == "present") {
                windows.show();
                say("presented " + windows.ids());
            } else if (command == "bring") {
                windows.bring();
                say("brought " + windows.ids());
            } else if (command == "quiet") {
                platform::ui::showWithoutActivating(windows.quiet, [] { say("quiet shown"); });
            } else if (command == "showquiet") {
                windows.quiet.show();
                windows.quiet.activateWindow();
                say("showquiet shown");
            } else if (command == "hidequiet") {
                windows.quiet.hide();
                say("hidequiet hidden");
            } else if (command == "follows") {
                say("follows " + windows.follows());
            }
        }
    });
    const int code = app.exec();
    platform::ui::setDesktopFollower(nullptr);
    return code;
}
