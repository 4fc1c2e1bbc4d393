#pragma once

// A remote-desktop portal for tests: it owns org.freedesktop.portal.Desktop
// on a test's session bus and speaks the org.freedesktop.portal.RemoteDesktop
// interface as xdg-desktop-portal does (requests answered by Response
// signals on their own objects, sessions with a Close method and a Closed
// signal, restore tokens good for one session each). The user's answer is
// scripted; the keys it receives are recorded instead of typed.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/Error.h"

namespace testsupport {

class RemoteDesktopPortal {
public:
    // What the user answers the portal's question with.
    enum class Answer : std::uint32_t { allow = 0, cancel = 1, fail = 2 };

    struct Key {
        std::string session;
        std::int32_t keysym = 0;
        std::uint32_t state = 0;  // 1 pressed, 0 released
        friend bool operator==(const Key&, const Key&) = default;
    };
    // What a SelectDevices call asked for.
    struct Selection {
        std::uint32_t types = 0;
        std::optional<std::uint32_t> persistMode;
        std::optional<std::string> restoreToken;
    };

    RemoteDesktopPortal() = default;
    ~RemoteDesktopPortal();
    RemoteDesktopPortal(const RemoteDesktopPortal&) = delete;
    RemoteDesktopPortal& operator=(const RemoteDesktopPortal&) = delete;

    // Connects to the bus at `busAddress` and takes the portal's name; serves on its own thread.
    platform::Status start(const std::string& busAddress);
    void stop();

    void setAnswer(Answer answer);
    // While held, the question stays open: Start is not answered until release().
    void holdQuestions(bool hold);
    void release();
    // The desktop ends every open session (as when the user revokes it).
    void closeSessions();
    // A busy desktop: each key is taken only `delay` after it came (the
    // portal answers nothing else meanwhile).
    void setKeyDelay(std::chrono::milliseconds delay);

    std::vector<Key> keys() const;
    // When each of keys() came, on the steady clock.
    std::vector<std::chrono::steady_clock::time_point> keyTimes() const;
    // Waits, bounded, until at least `count` keys have come.
    bool waitForKeys(std::size_t count, std::chrono::milliseconds bound) const;
    std::vector<Selection> selections() const;
    // How often the user was asked (starts without a valid restore token).
    int questions() const;
    // The sessions started so far.
    int starts() const;
    // The restore tokens handed out, in order.
    std::vector<std::string> issuedTokens() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace testsupport
