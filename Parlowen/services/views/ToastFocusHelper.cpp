// Test helper on a real X display (run by ToastFocus_test under Xvfb with a
// window manager):
//   toast_focus_helper toast <editor window>
//                               beside an active editor window: shows the
//                               toast and reports, before and after, the
//                               active window and the input focus, whether
//                               the toast is mapped, and whether it is
//                               stacked above the editor.
//   toast_focus_helper window <together | after-toast>
//                               shows a window kept above others as the
//                               Notepad shows itself (shown, raised and
//                               activated) and the toast with a message about
//                               it: in the same turn, or with the toast on
//                               screen already with another message. Once the
//                               window manager has handled both, reports the
//                               active window, the input focus, whether the
//                               toast is mapped and whether it is stacked
//                               above the window.
//   toast_focus_helper messages
//                               at each line on descriptor 3 shows the toast
//                               with a message: first one, then another while
//                               the first is on screen; ends once the toast
//                               has gone.
// Xlib stays in this file (its macros clash with Qt's and ours).

#include <QApplication>
#include <QElapsedTimer>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <poll.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <xcb/xcb.h>

#include "Parlowen/services/views/NoSelectionToast.h"
#include "platform/runtime/QtMainExecutor.h"
#include "platform/ui/AllDesktops.h"
#include "platform/ui/FloatingPanel.h"

namespace {

unsigned long activeWindow(Display* d) {
    Atom prop = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    unsigned long window = 0;
    if (XGetWindowProperty(d, DefaultRootWindow(d), prop, 0, 1, False, XA_WINDOW, &type, &format, &items, &after,
                           &data) == Success &&
        data && items == 1 && format == 32)
        window = *reinterpret_cast<unsigned long*>(data);
    if (data) XFree(data);
    return window;
}

unsigned long inputFocus(Display* d) {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    return focus;
}

// The position in the root window's stacking order (bottom first) of the
// top-level window that holds `window` (a window manager frames clients).
int stackIndex(Display* d, unsigned long window) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    Window top = window;
    while (XQueryTree(d, top, &root, &parent, &children, &count)) {
        if (children) XFree(children);
        children = nullptr;
        if (parent == root || parent == 0) break;
        top = parent;
    }
    int index = -1;
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count; ++i)
            if (children[i] == top) index = static_cast<int>(i);
        if (children) XFree(children);
    }
    return index;
}

bool isViewable(Display* d, unsigned long window) {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(d, window, &attributes) && attributes.map_state == IsViewable;
}

// Runs the event loop for `ms` milliseconds, or until `done` holds.
template <class F>
bool spin(int ms, F done) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        if (done()) return true;
    }
    return done();
}

int toast(Display* d, unsigned long editorWindow) {
    const unsigned long activeBefore = activeWindow(d);
    const unsigned long focusBefore = inputFocus(d);
    platform::QtMainExecutor main;
    parlowen::NoSelectionToast toast(main);
    toast.show("Select some text first, then try again.");
    const unsigned long id = toast.panel().winId();
    // Give the window manager time to act on the new window (it would have
    // moved focus by now if it were going to).
    spin(8000, [&] { return isViewable(d, id); });
    spin(700, [] { return false; });
    XSync(d, False);
    std::printf("before active=%lx focus=%lx\n", activeBefore, focusBefore);
    const int toastLevel = stackIndex(d, id), editorLevel = stackIndex(d, editorWindow);
    std::printf("after active=%lx focus=%lx toast=%lx mapped=%d above=%d qtActive=%d shown=%d\n", activeWindow(d),
                inputFocus(d), id, isViewable(d, id) ? 1 : 0,
                toastLevel >= 0 && editorLevel >= 0 && toastLevel > editorLevel ? 1 : 0,
                QApplication::activeWindow() ? 1 : 0, toast.isShown() ? 1 : 0);
    std::fflush(stdout);
    return 0;
}

Atom atom(Display* d, const char* name) { return XInternAtom(d, name, False); }

bool supports(Display* d, const char* hint) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    bool found = false;
    if (XGetWindowProperty(d, DefaultRootWindow(d), atom(d, "_NET_SUPPORTED"), 0, 4096, False, XA_ATOM, &type,
                           &format, &items, &after, &data) == Success &&
        data && format == 32) {
        const Atom wanted = atom(d, hint);
        const auto* atoms = reinterpret_cast<const unsigned long*>(data);
        for (unsigned long i = 0; i < items; ++i) found = found || atoms[i] == wanted;
    }
    if (data) XFree(data);
    return found;
}

// Waits until the window manager has handled every request this program
// sent so far: Qt's connection makes a round trip (the server has them all,
// and has passed the window manager its part), then a frame-extents request
// sent after them is answered. False when the window manager does not answer
// such requests, or did not within `ms`.
bool windowManagerCaughtUp(Display* d, int ms) {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* qt = x11 ? x11->connection() : nullptr;
    if (!qt) return false;
    std::free(xcb_get_input_focus_reply(qt, xcb_get_input_focus(qt), nullptr));
    if (!supports(d, "_NET_REQUEST_FRAME_EXTENTS")) return false;
    const Window probe = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
    XSelectInput(d, probe, PropertyChangeMask);
    XEvent request{};
    request.xclient.type = ClientMessage;
    request.xclient.window = probe;
    request.xclient.message_type = atom(d, "_NET_REQUEST_FRAME_EXTENTS");
    request.xclient.format = 32;
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &request);
    XFlush(d);
    const Atom extents = atom(d, "_NET_FRAME_EXTENTS");
    QElapsedTimer timer;
    timer.start();
    bool answered = false;
    while (!answered && timer.elapsed() < ms) {
        XEvent event;
        if (XCheckTypedWindowEvent(d, probe, PropertyNotify, &event))
            answered = event.xproperty.atom == extents;
        else
            QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    XDestroyWindow(d, probe);
    XSync(d, False);
    return answered;
}

int window(Display* d, bool afterToast) {
    platform::QtMainExecutor main;
    parlowen::NoSelectionToast toast(main);
    if (afterToast) {
        toast.show("Select some text first, then try again.");
        spin(8000, [&] { return isViewable(d, toast.panel().winId()); });
    }
    // As the Notepad opens: a window kept above others that follows the user.
    QWidget window(nullptr, Qt::Window | Qt::WindowStaysOnTopHint);
    window.setWindowTitle("Quon Notepad");
    platform::ui::joinAllDesktops(window);
    window.resize(620, 480);
    platform::ui::showOnCurrentDesktop(window);
    window.move(330, 3);  // where it covers the toast
    window.raise();
    window.activateWindow();
    toast.show("The paste could not be confirmed \u2014 your text is in the Notepad.");
    const unsigned long id = toast.panel().winId(), windowId = window.winId();
    // Qt asks for the window's activation once it is mapped: it has by the
    // time the window is exposed.
    spin(8000, [&] { return isViewable(d, id) && window.windowHandle()->isExposed(); });
    const bool caughtUp = windowManagerCaughtUp(d, 8000);
    // A window manager that cannot be asked: once it has activated the window.
    if (!caughtUp) spin(8000, [&] { return activeWindow(d) == windowId; });
    XSync(d, False);
    const int toastLevel = stackIndex(d, id), windowLevel = stackIndex(d, windowId);
    std::printf("after active=%lx focus=%lx window=%lx toast=%lx mapped=%d above=%d caughtUp=%d\n", activeWindow(d),
                inputFocus(d), windowId, id, isViewable(d, id) ? 1 : 0,
                toastLevel >= 0 && windowLevel >= 0 && toastLevel > windowLevel ? 1 : 0, caughtUp ? 1 : 0);
    std::fflush(stdout);
    return 0;
}

int messages(Display* d) {
    platform::QtMainExecutor main;
    parlowen::NoSelectionToast toast(main);
    // The event loop runs meanwhile: Qt's accessibility bridge joins the bus in it.
    const auto nextLine = [] {
        pollfd commands{3, POLLIN, 0};
        char line[64];
        return spin(30000, [&] { return ::poll(&commands, 1, 0) == 1; }) && ::read(3, line, sizeof line) > 0;
    };
    if (!nextLine()) return 5;
    toast.show("Select some text first, then try again.");
    if (!spin(8000, [&] { return isViewable(d, toast.panel().winId()); }) || !nextLine()) return 5;
    toast.show("The paste could not be confirmed \u2014 your text is in the Notepad.");
    spin(10000, [&] { return !toast.isShown(); });
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bool toToast = argc == 3 && std::strcmp(argv[1], "toast") == 0;
    const bool twoMessages = argc == 2 && std::strcmp(argv[1], "messages") == 0;
    const bool withWindow = argc == 3 && std::strcmp(argv[1], "window") == 0 &&
                            (std::strcmp(argv[2], "together") == 0 || std::strcmp(argv[2], "after-toast") == 0);
    if (!toToast && !withWindow && !twoMessages) {
        std::fprintf(stderr, "usage: %s toast <editor window> | window <together | after-toast> | messages\n",
                     argv[0]);
        return 64;
    }
    QApplication app(argc, argv);
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "no display\n");
        return 3;
    }
    const int rc = toToast      ? toast(d, std::strtoul(argv[2], nullptr, 16))
                   : withWindow ? window(d, std::strcmp(argv[2], "after-toast") == 0)
                                : messages(d);
    XCloseDisplay(d);
    return rc;
}
