#pragma once

// What the suite does and sees on the X display, as a user's keyboard,
// mouse and eyes: keys and clicks through XTest, the windows a program has
// mapped, the tray icon it docked and the pixels inside it. Xlib stays in
// XDisplay.cpp: its macros clash with the project's names.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/Error.h"

namespace e2e {

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
};

struct WindowInfo {
    std::uint64_t id = 0;
    std::string name;     // _NET_WM_NAME, else WM_NAME
    std::string klass;    // WM_CLASS's class part
    Rect frame;           // in root coordinates
};

struct TrayIcon {
    std::uint64_t window = 0;
    Rect frame;           // in root coordinates
    bool docked = false;  // reparented into the tray host's panel
};

class XDisplay {
public:
    // Connects to `name` (":N").
    static platform::Result<std::unique_ptr<XDisplay>> open(const std::string& name);
    ~XDisplay();
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    // Presses the keys (X keysym names such as "Super_L", "d") in order and
    // releases them in reverse, as fingers do; returns once the server has them.
    void chord(const std::vector<std::string>& keysyms);
    void keyDown(const std::string& keysym);
    void keyUp(const std::string& keysym);
    // Moves the pointer to (x, y) and clicks `button` there.
    void click(int x, int y, int button = 1);

    // The window that has the input focus (0 when none).
    std::uint64_t focusedWindow();
    // Mapped top-level windows of the program with `pid` (_NET_WM_PID),
    // stacking order, bottom first.
    std::vector<WindowInfo> windowsOf(pid_t pid);
    // The shown windows of other programs that the window manager stacks
    // above `window` (a managed top-level one) over the middle of it: what
    // hides it from the user. None where the manager tells no stacking.
    std::vector<WindowInfo> windowsInFrontOf(std::uint64_t window);
    // The tray icon window of the program whose windows carry `klass`.
    std::optional<TrayIcon> trayIconOf(const std::string& klass);
    // Whether a tray host owns the system tray selection.
    bool trayHostRunning();
    // Whether the server has the extension `name` ("X-Resource").
    bool hasExtension(const std::string& name);
    // The modifier keys that are down now, by keysym name ("Shift_L"): what
    // the user's next key would come with. Lock keys are left out.
    std::vector<std::string> heldModifiers();
    // The window that owns the clipboard now (0: none), asked without
    // reading what it holds.
    std::uint64_t clipboardOwner();
    // How many different colours the screen shows inside `area`.
    std::size_t distinctColours(const Rect& area);
    // The colour most of `area` shows (0xRRGGBB): a window's background
    // where little else is drawn; none when the area cannot be read.
    std::optional<std::uint32_t> mostCommonColour(const Rect& area);

private:
    XDisplay() = default;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A user who types on at once: the moment a press of one of `watched`
// (keysym names) reaches the server from any client, `type` is typed once,
// through connections of its own (XRecord sees the press; XTest types).
// Armed while it lives.
class KeyAfterKey {
public:
    static platform::Result<std::unique_ptr<KeyAfterKey>> arm(const std::string& display,
                                                               const std::vector<std::string>& watched,
                                                               const std::string& type);
    ~KeyAfterKey();
    KeyAfterKey(const KeyAfterKey&) = delete;
    KeyAfterKey& operator=(const KeyAfterKey&) = delete;
    // Whether the key was typed.
    bool fired() const;

    struct Impl;

private:
    KeyAfterKey() = default;
    std::unique_ptr<Impl> impl_;
};

// A program starved between its reads of one paste, as a browser on a busy
// machine is: the moment the X client `client` (a resource base) asks for
// the clipboard's text the `nth` time since this was armed, process `pid`
// is stopped, and continued `stopFor` later. Once only. Armed while it
// lives (XRecord sees the request; the process is continued at the latest
// as this goes).
class StopBetweenReads {
public:
    static platform::Result<std::unique_ptr<StopBetweenReads>> arm(const std::string& display, std::uint64_t client,
                                                                   int nth, pid_t pid,
                                                                   std::chrono::milliseconds stopFor);
    ~StopBetweenReads();
    StopBetweenReads(const StopBetweenReads&) = delete;
    StopBetweenReads& operator=(const StopBetweenReads&) = delete;
    // Whether the process was stopped.
    bool fired() const;

    struct Impl;

private:
    StopBetweenReads() = default;
    std::unique_ptr<Impl> impl_;
};

}  // namespace e2e
