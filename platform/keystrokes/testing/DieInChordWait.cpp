// A program that posts a paste paced for Qt WebEngine on the display DISPLAY
// names and is killed while the chord's modifier is down and its own key
// waits, as a crash or the out-of-memory killer would end it. The keystroke
// tests look at what the X server keeps of its keys afterwards.

#include <signal.h>

#include <chrono>
#include <thread>

#include "platform/keystrokes/XTestKeystrokePoster.h"
#include "platform/x11/X11Connection.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>

int main() {
    const auto env = platform::Environment::fromProcess();
    auto watcher = platform::X11Connection::open(env.value("DISPLAY"));
    if (!watcher) return 2;
    Display* d = (*watcher)->display();
    const KeyCode control = XKeysymToKeycode(d, XK_Control_L);
    platform::XTestKeystrokePoster poster(env);
    // A busy machine may let the chord's wait pass before this looks: then
    // the next one.
    for (int attempt = 0; attempt < 20; ++attempt) {
        auto posted = poster.post(platform::SyntheticChord::paste, platform::KeyPacing::ownKeyLate);
        if (!posted) return 3;
        while ((*posted)->state() == platform::ChordDelivery::State::waiting) {
            char keymap[32] = {};
            XQueryKeymap(d, keymap);
            if (keymap[control / 8] & (1 << (control % 8))) ::raise(SIGKILL);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return 4;
}
