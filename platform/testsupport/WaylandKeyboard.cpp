// Keys and clicks into the headless KWin session through KWin's fake-input
// protocol, the way a keyboard and a mouse would press them.

#include <linux/input-event-codes.h>
#include <wayland-client.h>

#include <cstring>

#include "fake-input-client-protocol.h"
#include "platform/testsupport/Services.h"

namespace testsupport {

// One Wayland connection holding the fake-input global, bound at version 4; every request waits on
// a round trip before it returns.
class KWinSession::FakeKeyboard {
public:
    // Released in the reverse order of creation: the bound object, then the registry, then the
    // connection.
    ~FakeKeyboard() {
        if (input_) org_kde_kwin_fake_input_destroy(input_);
        if (registry_) wl_registry_destroy(registry_);
        if (display_) wl_display_disconnect(display_);
    }

    platform::Status connect(const std::filesystem::path& socket) {
        // An absolute path: the test process's own XDG_RUNTIME_DIR plays no part.
        display_ = wl_display_connect(socket.c_str());
        if (!display_) return platform::fail(failure("cannot connect to " + socket.string()));
        registry_ = wl_display_get_registry(display_);
        // The listener is static because it only holds function pointers; `this` reaches it as the
        // user data. Globals other than fake input, or older than version 4, are ignored.
        static const wl_registry_listener listener = {
            [](void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t version) {
                auto* self = static_cast<FakeKeyboard*>(data);
                if (std::strcmp(interface, org_kde_kwin_fake_input_interface.name) != 0 || version < 4) return;
                self->input_ = static_cast<org_kde_kwin_fake_input*>(
                    wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 4));
            },
            [](void*, wl_registry*, std::uint32_t) {},
        };
        wl_registry_add_listener(registry_, &listener, this);
        // The first round trip delivers the registry's globals, so input_ is set by now if the
        // compositor offers it.
        if (wl_display_roundtrip(display_) < 0) return platform::fail(failure("the compositor closed the connection"));
        if (!input_) return platform::fail(failure("the compositor offers no keyboard fake input (version 4)"));
        // Sends an application name and a reason before any key is pressed.
        org_kde_kwin_fake_input_authenticate(input_, "Parlowen tests", "press keys as the user would");
        return platform::ok();
    }

    platform::Status key(std::uint32_t code, bool down) {
        org_kde_kwin_fake_input_keyboard_key(input_, code, down ? 1 : 0);
        // The round trip returns once KWin has handled the key.
        if (wl_display_roundtrip(display_) < 0) return platform::fail(failure("the compositor closed the connection"));
        return platform::ok();
    }

    platform::Status click(int x, int y) {
        // Moves the pointer to absolute (x, y), then presses and releases the left button; one
        // round trip covers all three requests.
        org_kde_kwin_fake_input_pointer_motion_absolute(input_, wl_fixed_from_int(x), wl_fixed_from_int(y));
        org_kde_kwin_fake_input_button(input_, BTN_LEFT, 1);
        org_kde_kwin_fake_input_button(input_, BTN_LEFT, 0);
        if (wl_display_roundtrip(display_) < 0) return platform::fail(failure("the compositor closed the connection"));
        return platform::ok();
    }

private:
    static platform::Error failure(const std::string& what) {
        return platform::Error::make("testsupport", 1, "fakeInput", "fake input: " + what);
    }

    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    org_kde_kwin_fake_input* input_ = nullptr;
};

KWinSession::~KWinSession() { stop(); }

void KWinSession::serviceStopped() {
    // Dropping the keyboard makes the next fakeInput open a new connection to the new session.
    keyboard_.reset();
    socketName_.clear();
    backEnd_ = nullptr;
    frontEnd_ = nullptr;
    compositor_ = nullptr;
}

platform::Status KWinSession::fakeInput() {
    // KWin alone: keys are pressed while the portals die and start again,
    // on another thread than the one that starts and ends them.
    if (!compositor_ || !compositor_->running())
        return platform::fail(platform::Error::make("testsupport", 1, "fakeInput", "KWin is not running"));
    // Connects lazily. keyboard_ is assigned only after connect succeeds, so a failed attempt
    // leaves it empty and the next call tries again.
    if (!keyboard_) {
        auto keyboard = std::make_shared<FakeKeyboard>();
        if (auto connected = keyboard->connect(socketPath()); !connected) return connected;
        keyboard_ = std::move(keyboard);
    }
    return platform::ok();
}

platform::Status KWinSession::key(std::uint32_t evdevCode, bool down) {
    if (auto ready = fakeInput(); !ready) return ready;
    return keyboard_->key(evdevCode, down);
}

platform::Status KWinSession::click(int x, int y) {
    if (auto ready = fakeInput(); !ready) return ready;
    return keyboard_->click(x, y);
}

// Presses the keys in order, then releases them in reverse: {Ctrl, Shift, T} goes Ctrl, Shift, T
// down, then T, Shift, Ctrl up. The first failure is returned at once.
platform::Status KWinSession::chord(const std::vector<std::uint32_t>& evdevCodes) {
    for (auto code : evdevCodes)
        if (auto pressed = key(code, true); !pressed) return pressed;
    for (auto it = evdevCodes.rbegin(); it != evdevCodes.rend(); ++it)
        if (auto released = key(*it, false); !released) return released;
    return platform::ok();
}

}  // namespace testsupport
