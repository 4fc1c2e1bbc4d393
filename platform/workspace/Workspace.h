#pragma once

// The workspace: which application is in front, the record of a running
// application, activation, opening URLs and showing a file in the file
// manager. The X11 implementation lives
// in X11Workspace.h; FakeWorkspace is the test double.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The file URL that stands for the system's password manager: opening it
// starts the desktop's Secret Service manager (seahorse) where one is installed.
inline constexpr const char* kKeychainAccessURL = "file:///System/Applications/Utilities/Keychain%20Access.app";

// How a terminal emulator pastes from the keyboard as it comes. Text reaches
// the program in a terminal only through such a paste: the terminal shows no
// editable text to accessibility.
enum class TerminalPaste {
    none,  // not a terminal
    // Ctrl+Shift+V, from the CLIPBOARD selection (most terminals).
    clipboardCtrlShiftV,
    // Shift+Insert, from the PRIMARY selection: xterm and the rxvt family,
    // where Ctrl+Shift+V sends a control character and Ctrl+Shift+C interrupts.
    primaryShiftInsert,
};

struct RunningApplication {
    pid_t processIdentifier = 0;
    // The application's desktop-file id (see bundleIdentifier() in DesktopEntries.h).
    std::optional<std::string> bundleIdentifier;
    // The desktop entry's name, else the window class, else the process name.
    std::string localizedName;
    // The program file (/proc/<pid>/exe), when it can be read.
    std::optional<std::string> executablePath;
    // A Chromium, Electron or CEF program: recognised by its executable and
    // the libraries it has mapped (see isChromiumClassProgram()).
    bool isChromiumClass = false;
    // A Qt WebEngine program (see isQtWebEngineProgram()).
    bool isQtWebEngine = false;
    // The application's top-level window (an X window id), 0 when it has none.
    std::uint64_t window = 0;
    // The X client that made that window (its resource base, see
    // X11Connection::clientOf), which the server knows even where it cannot
    // name the client's process; 0 without a window.
    std::uint64_t x11Client = 0;
    // For the application in front: the X client of the window inside its
    // own that has the keyboard focus, where another client made that window
    // (a program embedded in it, as a terminal in a tabbing host); 0 otherwise.
    std::uint64_t focusX11Client = 0;
    // A terminal emulator, told by its window class (see terminalPasteFor()):
    // how it pastes; Ctrl+C interrupts its program.
    TerminalPaste terminalPaste = TerminalPaste::none;

    bool isTerminal() const { return terminalPaste != TerminalPaste::none; }

    friend bool operator==(const RunningApplication&, const RunningApplication&) = default;
};

class Workspace {
public:
    virtual ~Workspace() = default;

    // The application that owns the active window; none when no window is active.
    virtual std::optional<RunningApplication> frontmostApplication() = 0;
    // The application record of a live process; none once it has ended.
    virtual std::optional<RunningApplication> runningApplication(pid_t pid) = 0;
    // Whether two processes are one running instance of an application: the
    // same process, or two of one sandbox (see sameApplicationInstance() in
    // ProcessInfo.h). Accessibility names a sandboxed program by the proxy
    // through which it reaches the buses, while the program itself owns the
    // windows and reads the clipboard.
    virtual bool sameApplicationInstance(pid_t a, pid_t b) = 0;
    // Brings the application's window to the front and gives it the focus,
    // regardless of which application is active. True when the request was made.
    virtual bool activate(pid_t pid) = 0;
    // Hands a URL to the desktop. True when something took it.
    virtual bool openURL(const std::string& url) = 0;
    // Shows the file `path` selected in a file-manager window on the folder
    // `rootFolder`. True when something took the request.
    virtual bool selectFile(const std::string& path, const std::string& rootFolder) = 0;
};

}  // namespace platform
