#pragma once

// Accessibility traffic on a test desktop, for tests that check that it
// never holds up this process's main loop: a GTK program (zenity's entry)
// that sends events while text is typed into it, a reader that keeps asking
// this process's accessibility layer about the focused field the way
// dictation and read-aloud do, and a watchdog for the Qt main loop.

#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include <unistd.h>

#include "platform/accessibility/Accessibility.h"
#include "platform/testsupport/Process.h"

namespace testsupport {

// Whether zenity runs here: the tests' GTK program, installed with the
// desktop services.
inline platform::Status gtkEntryAvailable(const platform::Environment& env) {
    auto r = runProcess({"zenity", "--version"}, env);
    if (r.ok()) return platform::ok();
    return platform::fail(platform::Error::make("testsupport", 1, "serviceUnavailable",
                                                "zenity does not run: " + r.describe()));
}

// zenity's GTK entry holding `text`, started in `env`; the window manager
// gives its window the focus.
inline platform::Result<Process> openGtkEntry(const platform::Environment& env, const std::filesystem::path& log,
                                              const std::string& text) {
    return Process::spawn({"zenity", "--entry", "--title", "GTK entry", "--text", "Text:", "--entry-text", text}, env,
                          {.outputFile = log});
}

// Whether the program with `pid` has registered on the accessibility bus of
// the session that `env` names, asked from outside this process (which
// then has not met it yet).
inline bool onAccessibilityBus(pid_t pid, const platform::Environment& env) {
    auto quoted = [](const std::string& text, const std::string& key, std::size_t& at) -> std::optional<std::string> {
        at = text.find(key, at);
        if (at == std::string::npos) return std::nullopt;
        const auto start = text.find('"', at) + 1;
        const auto end = text.find('"', start);
        at = end;
        return text.substr(start, end - start);
    };
    std::size_t at = 0;
    const auto address = quoted(
        runProcess({"dbus-send", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus.GetAddress"},
                   env)
            .out,
        "string", at);
    if (!address) return false;
    const std::string bus = "--bus=" + *address;
    const std::string apps = runProcess({"dbus-send", bus, "--print-reply", "--dest=org.a11y.atspi.Registry",
                                         "/org/a11y/atspi/accessible/root", "org.a11y.atspi.Accessible.GetChildren"},
                                        env)
                                 .out;
    at = 0;
    while (auto name = quoted(apps, "string", at)) {
        const auto owner = runProcess({"dbus-send", bus, "--print-reply", "--dest=org.freedesktop.DBus", "/",
                                       "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:" + *name},
                                      env);
        if (owner.out.find("uint32 " + std::to_string(pid) + "\n") != std::string::npos) return true;
    }
    return false;
}

// Asks `ax` again and again, on a thread of its own, for the focused element
// and its value and selection, until destroyed.
class FocusedFieldReader {
public:
    explicit FocusedFieldReader(platform::Accessibility& ax) : ax_(ax), thread_([this] { run(); }) {}
    ~FocusedFieldReader() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    FocusedFieldReader(const FocusedFieldReader&) = delete;
    FocusedFieldReader& operator=(const FocusedFieldReader&) = delete;

    // The value of the focused field of process `pid` as last read; none
    // while no field of it was read.
    std::optional<std::string> valueOf(pid_t pid) const {
        std::lock_guard lock(mutex_);
        if (pid_ != pid) return std::nullopt;
        return value_;
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        while (!stop_) {
            lock.unlock();
            std::optional<std::pair<pid_t, std::string>> read;
            if (auto e = ax_.focusedElement(); e && *e) {
                auto owner = (*e)->processIdentifier();
                auto value = (*e)->value();
                (void)(*e)->selectedText();
                if (owner && value) read.emplace(*owner, *value);
            }
            lock.lock();
            if (read) std::tie(pid_, value_) = *read;
            // A reader's pace, not a wait for anything.
            wake_.wait_for(lock, std::chrono::milliseconds(20), [this] { return stop_; });
        }
    }

    platform::Accessibility& ax_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    pid_t pid_ = 0;
    std::optional<std::string> value_;
    std::thread thread_;
};

// Follows the turns of the Qt main loop: the longest time between two turns,
// and, when the loop has not turned for `limit`, the end of this process
// with a message (a frozen loop would otherwise hold the test until its time
// limit). Construct and destroy on the main thread.
class MainLoopWatchdog {
public:
    explicit MainLoopWatchdog(std::chrono::milliseconds limit) : limit_(limit), last_(now()) {
        QObject::connect(&tick_, &QTimer::timeout, [this] {
            const auto at = now();
            longest_ = std::max(longest_, at - last_.load());
            last_ = at;
        });
        tick_.start(10);
        thread_ = std::thread([this] { watch(); });
    }
    ~MainLoopWatchdog() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    MainLoopWatchdog(const MainLoopWatchdog&) = delete;
    MainLoopWatchdog& operator=(const MainLoopWatchdog&) = delete;

    // The longest time between two turns since the start or the last reset.
    std::chrono::milliseconds longestGap() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::max(longest_, now() - last_.load()));
    }
    void resetLongestGap() { longest_ = {}; }

private:
    using Clock = std::chrono::steady_clock;
    static Clock::duration now() { return Clock::now().time_since_epoch(); }

    void watch() {
        std::unique_lock lock(mutex_);
        while (!wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stop_; })) {
            if (now() - last_.load() > limit_) {
                std::fprintf(stderr, "the main loop has not turned for %lld ms: it is frozen\n",
                             static_cast<long long>(limit_.count()));
                std::fflush(stderr);
                ::_exit(3);
            }
        }
    }

    const std::chrono::milliseconds limit_;
    std::atomic<Clock::duration> last_;
    Clock::duration longest_{};
    QTimer tick_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace testsupport
