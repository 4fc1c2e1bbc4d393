#include "e2e/XDisplay.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/Xproto.h>
#include <X11/extensions/record.h>
#include <X11/keysym.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <functional>
#include <map>
#include <set>

namespace e2e {

struct XDisplay::Impl {
    ::Display* display = nullptr;

    Atom atom(const char* name) { return XInternAtom(display, name, False); }

    std::optional<std::uint32_t> cardinal(::Window w, const char* property) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, w, atom(property), 0, 1, False, AnyPropertyType, &type, &format, &count,
                               &after, &data) != Success)
            return std::nullopt;
        std::optional<std::uint32_t> out;
        if (data && count == 1 && format == 32) out = static_cast<std::uint32_t>(*reinterpret_cast<unsigned long*>(data));
        if (data) XFree(data);
        return out;
    }

    bool hasProperty(::Window w, const char* property) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        const bool found = XGetWindowProperty(display, w, atom(property), 0, 0, False, AnyPropertyType, &type,
                                              &format, &count, &after, &data) == Success &&
                           type != None;
        if (data) XFree(data);
        return found;
    }

    std::string text(::Window w, const char* property, Atom type) {
        Atom actual = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::string out;
        if (XGetWindowProperty(display, w, atom(property), 0, 1024, False, type, &actual, &format, &count, &after,
                               &data) == Success &&
            data && format == 8)
            out.assign(reinterpret_cast<char*>(data), count);
        if (data) XFree(data);
        return out;
    }

    std::string name(::Window w) {
        std::string n = text(w, "_NET_WM_NAME", atom("UTF8_STRING"));
        return n.empty() ? text(w, "WM_NAME", XA_STRING) : n;
    }

    std::string klass(::Window w) {
        XClassHint hint{};
        if (!XGetClassHint(display, w, &hint)) return {};
        std::string out = hint.res_class ? hint.res_class : "";
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
        return out;
    }

    std::optional<Rect> frame(::Window w) {
        XWindowAttributes a{};
        if (!XGetWindowAttributes(display, w, &a) || a.map_state != IsViewable) return std::nullopt;
        int x = 0, y = 0;
        ::Window child = 0;
        XTranslateCoordinates(display, w, DefaultRootWindow(display), 0, 0, &x, &y, &child);
        return Rect{x, y, a.width, a.height};
    }

    ::Window parent(::Window w) {
        ::Window root = 0, parentWindow = 0, *children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display, w, &root, &parentWindow, &children, &count)) return 0;
        if (children) XFree(children);
        return parentWindow;
    }

    // Every window below `w`, depth first.
    void walk(::Window w, int depth, const std::function<void(::Window)>& visit) {
        if (depth > 12) return;
        ::Window root = 0, parentWindow = 0, *children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display, w, &root, &parentWindow, &children, &count)) return;
        std::vector<::Window> list(children, children + count);
        if (children) XFree(children);
        for (::Window c : list) {
            visit(c);
            walk(c, depth + 1, visit);
        }
    }

    KeyCode code(const std::string& keysym) {
        return XKeysymToKeycode(display, XStringToKeysym(keysym.c_str()));
    }
};

// A window that goes away mid-read gives BadWindow: not fatal, the window is simply gone.
static int ignoreErrors(::Display*, XErrorEvent*) { return 0; }

platform::Result<std::unique_ptr<XDisplay>> XDisplay::open(const std::string& name) {
    ::Display* d = XOpenDisplay(name.c_str());
    if (!d) return platform::fail(platform::Error::make("e2e", 1, "noDisplay", "cannot open display " + name));
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(d, &event, &error, &major, &minor)) {
        XCloseDisplay(d);
        return platform::fail(platform::Error::make("e2e", 2, "noXTest", "display " + name + " has no XTest"));
    }
    XSetErrorHandler(ignoreErrors);
    std::unique_ptr<XDisplay> out(new XDisplay);
    out->impl_ = std::make_unique<Impl>();
    out->impl_->display = d;
    return out;
}

XDisplay::~XDisplay() {
    if (impl_ && impl_->display) XCloseDisplay(impl_->display);
}

void XDisplay::chord(const std::vector<std::string>& keysyms) {
    for (const auto& k : keysyms) XTestFakeKeyEvent(impl_->display, impl_->code(k), True, 0);
    for (auto k = keysyms.rbegin(); k != keysyms.rend(); ++k)
        XTestFakeKeyEvent(impl_->display, impl_->code(*k), False, 0);
    XSync(impl_->display, False);
}

void XDisplay::keyDown(const std::string& keysym) {
    XTestFakeKeyEvent(impl_->display, impl_->code(keysym), True, 0);
    XSync(impl_->display, False);
}

void XDisplay::keyUp(const std::string& keysym) {
    XTestFakeKeyEvent(impl_->display, impl_->code(keysym), False, 0);
    XSync(impl_->display, False);
}

void XDisplay::click(int x, int y, int button) {
    XTestFakeMotionEvent(impl_->display, -1, x, y, 0);
    XSync(impl_->display, False);
    XTestFakeButtonEvent(impl_->display, static_cast<unsigned>(button), True, 0);
    XTestFakeButtonEvent(impl_->display, static_cast<unsigned>(button), False, 0);
    XSync(impl_->display, False);
}

std::uint64_t XDisplay::focusedWindow() {
    return impl_->cardinal(DefaultRootWindow(impl_->display), "_NET_ACTIVE_WINDOW").value_or(0);
}

std::vector<WindowInfo> XDisplay::windowsOf(pid_t pid) {
    std::vector<WindowInfo> out;
    const ::Window root = DefaultRootWindow(impl_->display);
    impl_->walk(root, 0, [&](::Window w) {
        if (impl_->cardinal(w, "_NET_WM_PID") != static_cast<std::uint32_t>(pid)) return;
        // Windows of their own: managed ones (with WM_STATE) and those the
        // manager leaves alone on the root (pop-up menus); not what another
        // program embeds, such as a docked tray icon.
        if (!impl_->hasProperty(w, "WM_STATE") && impl_->parent(w) != root) return;
        auto f = impl_->frame(w);
        if (!f || f->width <= 1 || f->height <= 1) return;
        out.push_back({w, impl_->name(w), impl_->klass(w), *f});
    });
    return out;
}

std::vector<WindowInfo> XDisplay::windowsInFrontOf(std::uint64_t window) {
    const ::Window root = DefaultRootWindow(impl_->display);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<::Window> stacking;  // bottom first
    if (XGetWindowProperty(impl_->display, root, impl_->atom("_NET_CLIENT_LIST_STACKING"), 0, 4096, False, XA_WINDOW,
                           &type, &format, &count, &after, &data) == Success &&
        data && format == 32) {
        const auto* ids = reinterpret_cast<unsigned long*>(data);
        stacking.assign(ids, ids + count);
    }
    if (data) XFree(data);
    std::vector<WindowInfo> out;
    const auto at = std::find(stacking.begin(), stacking.end(), static_cast<::Window>(window));
    const auto own = impl_->frame(static_cast<::Window>(window));
    if (at == stacking.end() || !own) return out;
    const int middleX = own->x + own->width / 2, middleY = own->y + own->height / 2;
    const auto pid = impl_->cardinal(static_cast<::Window>(window), "_NET_WM_PID");
    for (auto above = std::next(at); above != stacking.end(); ++above) {
        if (pid && impl_->cardinal(*above, "_NET_WM_PID") == pid) continue;
        const auto f = impl_->frame(*above);
        if (!f || middleX < f->x || middleX >= f->x + f->width || middleY < f->y || middleY >= f->y + f->height)
            continue;
        out.push_back({*above, impl_->name(*above), impl_->klass(*above), *f});
    }
    return out;
}

std::optional<TrayIcon> XDisplay::trayIconOf(const std::string& klass) {
    std::optional<TrayIcon> out;
    const ::Window root = DefaultRootWindow(impl_->display);
    impl_->walk(root, 0, [&](::Window w) {
        // Every Qt window says it can be embedded: the icon is the small one
        // no window manager manages.
        if (out || !impl_->hasProperty(w, "_XEMBED_INFO") || impl_->hasProperty(w, "WM_STATE") ||
            impl_->klass(w) != klass)
            return;
        auto f = impl_->frame(w);
        if (!f || f->width > 64 || f->height > 64) return;
        out = TrayIcon{w, *f, impl_->parent(w) != root};
    });
    return out;
}

bool XDisplay::trayHostRunning() {
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(impl_->display));
    return XGetSelectionOwner(impl_->display, impl_->atom(selection.c_str())) != None;
}

bool XDisplay::hasExtension(const std::string& name) {
    int opcode = 0, event = 0, error = 0;
    return XQueryExtension(impl_->display, name.c_str(), &opcode, &event, &error);
}

std::vector<std::string> XDisplay::heldModifiers() {
    std::vector<std::string> held;
    char keymap[32] = {};
    XQueryKeymap(impl_->display, keymap);
    XModifierKeymap* map = XGetModifierMapping(impl_->display);
    if (!map) return held;
    for (int row = 0; row < 8; ++row) {
        if (row == LockMapIndex) continue;
        for (int i = 0; i < map->max_keypermod; ++i) {
            const KeyCode code = map->modifiermap[row * map->max_keypermod + i];
            if (code == 0 || !(keymap[code / 8] & (1 << (code % 8)))) continue;
            const KeySym sym = XkbKeycodeToKeysym(impl_->display, code, 0, 0);
            if (sym == XK_Num_Lock || sym == XK_Scroll_Lock) continue;
            const char* name = XKeysymToString(sym);
            const std::string text = name ? name : std::to_string(code);
            if (std::find(held.begin(), held.end(), text) == held.end()) held.push_back(text);
        }
    }
    XFreeModifiermap(map);
    return held;
}

std::uint64_t XDisplay::clipboardOwner() {
    return XGetSelectionOwner(impl_->display, impl_->atom("CLIPBOARD"));
}

namespace {

// An XRecord context over every client, enabled on a thread of its own
// until this goes; each recorded item reaches `seen` on that thread. The
// enabled connection blocks in that thread, so a second one turns it off.
class Recording {
public:
    using Seen = std::function<void(const XRecordInterceptData&)>;

    static platform::Result<std::unique_ptr<Recording>> open(const std::string& display) {
        std::unique_ptr<Recording> out(new Recording);
        out->control_ = XOpenDisplay(display.c_str());
        out->data_ = XOpenDisplay(display.c_str());
        if (!out->control_ || !out->data_) return failure("cannot open display " + display);
        int major = 0, minor = 0;
        if (!XRecordQueryVersion(out->control_, &major, &minor)) return failure("display " + display + " has no RECORD");
        return out;
    }

    // Where the caller looks up atoms and key codes before it starts.
    ::Display* control() const { return control_; }

    // Records what `fill` puts in the range, from every client; `what` names it for the error.
    platform::Result<void> start(const std::function<void(XRecordRange&)>& fill, int flags, Seen seen,
                           const std::string& what) {
        XRecordRange* range = XRecordAllocRange();
        fill(*range);
        XRecordClientSpec clients = XRecordAllClients;
        context_ = XRecordCreateContext(control_, flags, &clients, 1, &range, 1);
        XFree(range);
        if (!context_) return failure("cannot record " + what);
        XSync(control_, False);
        seen_ = std::move(seen);
        thread_ = std::thread([this] {
            XRecordEnableContext(data_, context_, &Recording::intercept, reinterpret_cast<XPointer>(this));
        });
        return platform::ok();
    }

    ~Recording() {
        if (thread_.joinable()) {
            XRecordDisableContext(control_, context_);
            XSync(control_, False);
            thread_.join();
        }
        if (context_) XRecordFreeContext(control_, context_);
        for (::Display* d : {control_, data_})
            if (d) XCloseDisplay(d);
    }

    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    static std::unexpected<platform::Error> failure(const std::string& why) {
        return platform::fail(platform::Error::make("e2e", 3, "noRecord", why));
    }

private:
    Recording() = default;

    static void intercept(XPointer self, XRecordInterceptData* data) {
        reinterpret_cast<Recording*>(self)->seen_(*data);
        XRecordFreeData(data);
    }

    ::Display* control_ = nullptr;
    ::Display* data_ = nullptr;
    XRecordContext context_ = 0;
    Seen seen_;
    std::thread thread_;
};

}  // namespace

struct KeyAfterKey::Impl {
    ::Display* typer = nullptr;  // types the key, on the recording's thread
    std::vector<KeyCode> watched;
    KeyCode type = 0;
    std::atomic<bool> fired{false};
    std::unique_ptr<Recording> recording;  // last: stopped before what it uses goes

    ~Impl() {
        recording.reset();
        if (typer) XCloseDisplay(typer);
    }

    void seen(const XRecordInterceptData& data) {
        if (data.category != XRecordFromServer || data.data_len == 0 || fired) return;
        const auto* bytes = reinterpret_cast<const unsigned char*>(data.data);
        const int eventType = bytes[0] & 0x7f;
        const KeyCode key = bytes[1];
        if (eventType == KeyPress && std::find(watched.begin(), watched.end(), key) != watched.end()) {
            XTestFakeKeyEvent(typer, type, True, 0);
            XTestFakeKeyEvent(typer, type, False, 0);
            XFlush(typer);
            fired = true;
        }
    }
};

platform::Result<std::unique_ptr<KeyAfterKey>> KeyAfterKey::arm(const std::string& display,
                                                                 const std::vector<std::string>& watched,
                                                                 const std::string& type) {
    auto impl = std::make_unique<Impl>();
    auto recording = Recording::open(display);
    if (!recording) return platform::fail(recording.error());
    impl->typer = XOpenDisplay(display.c_str());
    if (!impl->typer) return Recording::failure("cannot open display " + display);
    ::Display* control = (*recording)->control();
    for (const auto& k : watched) impl->watched.push_back(XKeysymToKeycode(control, XStringToKeysym(k.c_str())));
    impl->type = XKeysymToKeycode(control, XStringToKeysym(type.c_str()));
    Impl* raw = impl.get();
    if (auto started = (*recording)->start(
            [](XRecordRange& range) {
                range.device_events.first = KeyPress;
                range.device_events.last = KeyPress;
            },
            0, [raw](const XRecordInterceptData& data) { raw->seen(data); }, "the keyboard on " + display);
        !started)
        return platform::fail(started.error());
    impl->recording = std::move(*recording);
    std::unique_ptr<KeyAfterKey> out(new KeyAfterKey);
    out->impl_ = std::move(impl);
    return out;
}

KeyAfterKey::~KeyAfterKey() = default;

bool KeyAfterKey::fired() const { return impl_->fired; }

std::size_t XDisplay::distinctColours(const Rect& area) {
    XImage* image = XGetImage(impl_->display, DefaultRootWindow(impl_->display), area.x, area.y,
                              static_cast<unsigned>(area.width), static_cast<unsigned>(area.height), AllPlanes,
                              ZPixmap);
    if (!image) return 0;
    std::set<unsigned long> colours;
    for (int y = 0; y < area.height; ++y)
        for (int x = 0; x < area.width; ++x) colours.insert(XGetPixel(image, x, y));
    XDestroyImage(image);
    return colours.size();
}

std::optional<std::uint32_t> XDisplay::mostCommonColour(const Rect& area) {
    if (area.width <= 0 || area.height <= 0) return std::nullopt;
    XImage* image = XGetImage(impl_->display, DefaultRootWindow(impl_->display), area.x, area.y,
                              static_cast<unsigned>(area.width), static_cast<unsigned>(area.height), AllPlanes,
                              ZPixmap);
    if (!image) return std::nullopt;
    std::map<unsigned long, int> counts;
    for (int y = 0; y < area.height; ++y)
        for (int x = 0; x < area.width; ++x) ++counts[XGetPixel(image, x, y)];
    const unsigned long rm = image->red_mask, gm = image->green_mask, bm = image->blue_mask;
    XDestroyImage(image);
    const auto top = std::max_element(counts.begin(), counts.end(),
                                      [](const auto& a, const auto& b) { return a.second < b.second; });
    // Each channel scaled to 8 bits from its mask.
    const auto channel = [](unsigned long pixel, unsigned long mask) -> std::uint32_t {
        if (mask == 0) return 0;
        int shift = 0;
        while (!((mask >> shift) & 1)) ++shift;
        const unsigned long max = mask >> shift;
        return static_cast<std::uint32_t>(((pixel & mask) >> shift) * 255 / max);
    };
    return channel(top->first, rm) << 16 | channel(top->first, gm) << 8 | channel(top->first, bm);
}

struct StopBetweenReads::Impl {
    std::uint64_t client = 0;
    Atom clipboard = 0, utf8 = 0;
    int nth = 0, seen = 0;
    pid_t pid = 0;
    std::chrono::milliseconds stopFor{0};
    std::atomic<bool> fired{false};
    std::thread continuer;
    std::mutex mutex;
    std::condition_variable ending;
    bool ended = false;
    std::unique_ptr<Recording> recording;  // last: stopped before what it uses goes

    // The recording stops first, so no stop can follow the continuing.
    ~Impl() {
        recording.reset();
        {
            std::lock_guard lock(mutex);
            ended = true;
        }
        ending.notify_all();
        if (continuer.joinable()) continuer.join();
    }

    void request(const XRecordInterceptData& data) {
        // A ConvertSelection request: the requestor window, the selection and the target follow its header.
        if (data.category != XRecordFromClient || data.data_len < 6 || fired) return;
        const auto* words = reinterpret_cast<const std::uint32_t*>(data.data);
        const auto opcode = reinterpret_cast<const unsigned char*>(data.data)[0];
        if (opcode == X_ConvertSelection && (data.id_base & ~0x1fffffULL) == (client & ~0x1fffffULL) &&
            words[2] == clipboard && words[3] == utf8 && ++seen == nth) {
            ::kill(pid, SIGSTOP);
            fired = true;
            continuer = std::thread([this] {
                std::unique_lock lock(mutex);
                ending.wait_for(lock, stopFor, [this] { return ended; });
                ::kill(pid, SIGCONT);
            });
        }
    }
};

platform::Result<std::unique_ptr<StopBetweenReads>> StopBetweenReads::arm(const std::string& display,
                                                                          std::uint64_t client, int nth, pid_t pid,
                                                                          std::chrono::milliseconds stopFor) {
    auto recording = Recording::open(display);
    if (!recording) return platform::fail(recording.error());
    auto impl = std::make_unique<Impl>();
    impl->client = client;
    impl->nth = nth;
    impl->pid = pid;
    impl->stopFor = stopFor;
    impl->clipboard = XInternAtom((*recording)->control(), "CLIPBOARD", False);
    impl->utf8 = XInternAtom((*recording)->control(), "UTF8_STRING", False);
    Impl* raw = impl.get();
    if (auto started = (*recording)->start(
            [](XRecordRange& range) {
                range.core_requests.first = X_ConvertSelection;
                range.core_requests.last = X_ConvertSelection;
            },
            XRecordFromClientSequence, [raw](const XRecordInterceptData& data) { raw->request(data); },
            "the requests on " + display);
        !started)
        return platform::fail(started.error());
    impl->recording = std::move(*recording);
    std::unique_ptr<StopBetweenReads> out(new StopBetweenReads);
    out->impl_ = std::move(impl);
    return out;
}

StopBetweenReads::~StopBetweenReads() = default;

bool StopBetweenReads::fired() const { return impl_->fired; }

}  // namespace e2e
