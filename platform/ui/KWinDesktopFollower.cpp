#include "platform/ui/KWinDesktopFollower.h"

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/dbus/SessionBus.h"
#include "platform/log/Log.h"

namespace platform::ui {

namespace {

constexpr const char* kDomain = "KWinDesktopFollower";
constexpr const char* kKWin = "org.kde.KWin";
constexpr const char* kScripting = "org.kde.kwin.Scripting";
// KWin answers at once; one that does not is not waited for long.
constexpr std::uint64_t kCallTimeoutMicroseconds = 2'000'000;
constexpr std::uint64_t kUnloadTimeoutMicroseconds = 1'000'000;

const Logger& followerLog() {
    static const Logger log("com.kelvatrum.Parlowen", "windows");
    return log;
}

// A JavaScript string literal of `text`.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\')
            out += '\\', out += static_cast<char>(c);
        else if (c < 0x20)
            out += fmt::format("\\u{:04x}", c);
        else
            out += static_cast<char>(c);
    }
    return out + "\"";
}

// A call to KWin that starts nothing: where no KWin runs, it fails at once.
Result<dbus::Message> callKWin(sd_bus* bus, const std::string& path, const char* interface, const char* member,
                               const std::function<int(sd_bus_message*)>& append, std::uint64_t timeoutUsec) {
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(bus, &raw, kKWin, path.c_str(), interface, member);
    dbus::Message call(raw);
    if (r >= 0) r = sd_bus_message_set_auto_start(raw, 0);
    if (r >= 0 && append) r = append(raw);
    dbus::ScopedError error;
    sd_bus_message* reply = nullptr;
    if (r >= 0) r = sd_bus_call(bus, raw, timeoutUsec, &error.error, &reply);
    dbus::Message owned(reply);
    if (r < 0) {
        auto failure = dbus::busError(kDomain, r, &error.error, std::string(member));
        // Nobody serves KWin's name: not a KWin session.
        if (dbus::meansNoServer(error.error)) failure.caseName = "noKWin";
        return fail(failure);
    }
    return owned;
}

class KWinDesktopFollower final : public DesktopFollower {
public:
    explicit KWinDesktopFollower(Environment env) : env_(std::move(env)), pid_(::getpid()) {}

    ~KWinDesktopFollower() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
        // Each waiting show still hears, as the windows are shown at quit or not at all.
        for (auto& job : pending_)
            if (job.ready) job.ready();
    }

    void follow(const std::string& title) override {
        std::lock_guard lock(mutex_);
        if (title.empty() || noKWin_ || !asked_.insert(title).second) return;
        queue({Job::Kind::follow, title});
    }

    bool follows(const std::string& title) const override {
        std::lock_guard lock(mutex_);
        return following_.contains(title);
    }

    void bringToCurrentDesktop(const std::string& title) override {
        std::lock_guard lock(mutex_);
        if (!following_.contains(title)) return;
        queue({Job::Kind::bring, title});
    }

    void leaveKeyboardOnNextShow(const std::string& title, std::function<void()> ready) override {
        {
            std::lock_guard lock(mutex_);
            if (!title.empty() && !noKWin_) {
                queue({Job::Kind::keepKeyboard, title, std::move(ready)});
                return;
            }
        }
        if (ready) ready();
    }

private:
    struct Job {
        enum class Kind { follow, bring, keepKeyboard } kind = Kind::follow;
        std::string title;
        std::function<void()> ready;  // keepKeyboard: called once KWin has run the script, or failed to
    };

    // Under the mutex.
    void queue(Job job) {
        pending_.push_back(std::move(job));
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        wake_.notify_all();
    }

    // ---- the follower's thread ----

    void run() {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
                if (stopping_) break;
                job = std::move(pending_.front());
                pending_.pop_front();
            }
            const std::string& title = job.title;
            if (job.kind == Job::Kind::keepKeyboard) {
                if (auto kept = keepKeyboard(title); !kept) {
                    followerLog().info("the next window \"{}\" may take the keyboard: {}", title,
                                       kept.error().description);
                    std::lock_guard lock(mutex_);
                    if (kept.error().caseName == "noKWin") noKWin_ = true;
                }
                if (job.ready) job.ready();
                continue;
            }
            if (job.kind == Job::Kind::bring) {
                if (auto brought = bring(title); !brought)
                    followerLog().error("KWin did not take the script that brings \"{}\" to the current desktop: {}",
                                        title, brought.error().description);
                else
                    followerLog().info("KWin brings the window \"{}\" to the current desktop if it is elsewhere", title);
                continue;
            }
            if (auto loaded = load(title); !loaded) {
                const bool absent = loaded.error().caseName == "noKWin";
                if (absent)
                    followerLog().info("windows stay on the desktop they are shown on: no KWin on the session bus");
                else
                    followerLog().error("KWin did not take the script for \"{}\": {}", title,
                                        loaded.error().description);
                std::lock_guard lock(mutex_);
                if (absent) {
                    noKWin_ = true;
                    // Only the waiting shows stay: each is told at once.
                    std::erase_if(pending_, [](const Job& waiting) { return waiting.kind != Job::Kind::keepKeyboard; });
                }
            } else {
                followerLog().info("windows titled \"{}\" are on every desktop (KWin script {})", title,
                                   kwinFollowScriptName(title));
                std::lock_guard lock(mutex_);
                following_.insert(title);
            }
        }
        unloadAll();
    }

    Status load(const std::string& title) {
        auto file = writeScript("every-desktop", kwinFollowScript(pid_, title));
        if (!file) return fail(file.error());
        return loadAndRun(kwinFollowScriptName(title), *file);
    }

    // Where the window is by now (the user may have taken it off every
    // desktop and switched desktops) is for KWin to see as the script runs.
    // A bring script is done once it has run: it stays loaded under its name
    // until the next one for its title replaces it, or quit.
    Status bring(const std::string& title) {
        auto known = bringFiles_.find(title);
        if (known == bringFiles_.end()) {
            auto file = writeScript("bring", kwinBringScript(pid_, title));
            if (!file) return fail(file.error());
            known = bringFiles_.emplace(title, *file).first;
        }
        return loadAndRun(kwinBringScriptName(title), known->second);
    }

    // The script remembers the window that is active as it runs, and KWin
    // answers "run" only after running it: once this returns, the next
    // window shown is the one it watches for.
    Status keepKeyboard(const std::string& title) {
        auto known = keepKeyboardFiles_.find(title);
        if (known == keepKeyboardFiles_.end()) {
            auto file = writeScript("keep-keyboard", kwinKeepKeyboardScript(pid_, title));
            if (!file) return fail(file.error());
            known = keepKeyboardFiles_.emplace(title, *file).first;
        }
        return loadAndRun(kwinKeepKeyboardScriptName(title), known->second);
    }

    // KWin reads the file as the script starts, after the call returns: it stays until quit.
    Result<std::filesystem::path> writeScript(const char* kind, const std::string& script) {
        const auto file = scriptFolder() / fmt::format("parlowen-{}-{}-{}.js", pid_, kind, files_.size() + 1);
        std::ofstream out(file, std::ios::trunc);
        out << script;
        if (!out) return fail(Error::make(kDomain, 1, "writeFailed", "cannot write " + file.string()));
        files_.push_back(file);
        return file;
    }

    Status loadAndRun(const std::string& name, const std::filesystem::path& file) {
        if (!bus_) {
            auto bus = dbus::connectSessionBus(env_, kDomain);
            if (!bus) return fail(bus.error());
            bus_ = std::move(*bus);
        }
        sd_bus* bus = bus_.get();
        // One an earlier run, or an earlier bring, left loaded would keep the name taken.
        auto stale = callKWin(
            bus, "/Scripting", kScripting, "unloadScript",
            [&](sd_bus_message* m) { return sd_bus_message_append(m, "s", name.c_str()); }, kCallTimeoutMicroseconds);
        if (!stale) return fail(stale.error());
        std::erase(names_, name);

        auto loaded = callKWin(
            bus, "/Scripting", kScripting, "loadScript",
            [&](sd_bus_message* m) { return sd_bus_message_append(m, "ss", file.c_str(), name.c_str()); },
            kCallTimeoutMicroseconds);
        if (!loaded) return fail(loaded.error());
        std::int32_t id = -1;
        if (sd_bus_message_read(loaded->get(), "i", &id) < 0 || id < 0)
            return fail(Error::make(kDomain, 1, "notLoaded", "KWin did not load " + file.string()));
        names_.push_back(name);
        // KWin 5 serves each script at "/<id>", KWin 6 at "/Scripting/Script<id>".
        auto started = callKWin(bus, fmt::format("/{}", id), "org.kde.kwin.Script", "run", nullptr,
                                kCallTimeoutMicroseconds);
        if (!started)
            started = callKWin(bus, fmt::format("/Scripting/Script{}", id), "org.kde.kwin.Script", "run", nullptr,
                               kCallTimeoutMicroseconds);
        if (!started) return fail(started.error());
        return ok();
    }

    std::filesystem::path scriptFolder() const {
        const std::string runtime = env_.value("XDG_RUNTIME_DIR");
        std::error_code ec;
        if (!runtime.empty() && std::filesystem::is_directory(runtime, ec)) return runtime;
        return std::filesystem::temp_directory_path(ec);
    }

    void unloadAll() {
        if (bus_)
            for (const auto& name : names_)
                (void)callKWin(
                    bus_.get(), "/Scripting", kScripting, "unloadScript",
                    [&](sd_bus_message* m) { return sd_bus_message_append(m, "s", name.c_str()); },
                    kUnloadTimeoutMicroseconds);
        for (const auto& file : files_) {
            std::error_code ec;
            std::filesystem::remove(file, ec);
        }
        names_.clear();
        files_.clear();
        bringFiles_.clear();
        keepKeyboardFiles_.clear();
        bus_.reset();
    }

    const Environment env_;
    const pid_t pid_;
    std::thread thread_;
    dbus::Bus bus_;                            // the thread's
    std::vector<std::string> names_;           // the thread's: the scripts loaded
    std::vector<std::filesystem::path> files_;  // the thread's: their files
    std::map<std::string, std::filesystem::path> bringFiles_;  // the thread's: the bring script's file per title
    std::map<std::string, std::filesystem::path> keepKeyboardFiles_;  // the thread's: the same for keepKeyboard

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool noKWin_ = false;
    std::set<std::string> asked_;
    std::deque<Job> pending_;
    std::set<std::string> following_;
};

}  // namespace

std::unique_ptr<DesktopFollower> makeKWinDesktopFollower(const Environment& env) {
    return std::make_unique<KWinDesktopFollower>(env);
}

namespace {

// Lower-case letters and digits of `title`, runs of anything else one dash.
std::string titleSlug(const std::string& title) {
    std::string slug;
    for (unsigned char c : title) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (keep || (c >= 'A' && c <= 'Z'))
            slug += static_cast<char>(keep ? c : c - 'A' + 'a');
        else if (!slug.empty() && slug.back() != '-')
            slug += '-';
    }
    while (!slug.empty() && slug.back() == '-') slug.pop_back();
    return slug;
}

// `mine(window)`: whether KWin's `window` is one of process `pid` titled
// `title`. KWin marks a caption that another window of the program has
// already with " <2>" and the like. KWin 6 names clients windows.
std::string windowsOf(pid_t pid, const std::string& title) {
    return fmt::format(R"(    var pid = {}, title = {};
    function mine(window) {{
        if (!window || window.pid !== pid) return false;
        var caption = String(window.caption);
        return caption === title || caption.indexOf(title + " <") === 0;
    }}
    var windows = workspace.windowList ? workspace.windowList() : workspace.clientList();
)",
                       pid, quoted(title));
}

}  // namespace

std::string kwinFollowScriptName(const std::string& title) { return "parlowen-every-desktop-" + titleSlug(title); }

std::string kwinBringScriptName(const std::string& title) { return "parlowen-bring-to-desktop-" + titleSlug(title); }

std::string kwinKeepKeyboardScriptName(const std::string& title) {
    return "parlowen-keep-keyboard-" + titleSlug(title);
}

std::string kwinFollowScript(pid_t pid, const std::string& title) {
    return "(function () {\n" + windowsOf(pid, title) + R"(    function follow(window) {
        if (mine(window)) window.onAllDesktops = true;
    }
    (workspace.windowAdded || workspace.clientAdded).connect(follow);
    windows.forEach(follow);
})();
)";
}

std::string kwinBringScript(pid_t pid, const std::string& title) {
    // KWin 5 numbers desktops (a window's `desktop`), KWin 6 hands out
    // desktop objects (a window's `desktops`). The window stays off every
    // desktop as the user chose; it moves to this one, in front.
    return "(function () {\n" + windowsOf(pid, title) + R"(    var current = workspace.currentDesktop;
    windows.forEach(function (window) {
        if (!mine(window) || window.onAllDesktops) return;
        if (typeof current === "number") {
            if (window.desktop === current) return;
            window.desktop = current;
        } else {
            if (window.desktops.indexOf(current) >= 0) return;
            window.desktops = [current];
        }
        if ("activeWindow" in workspace)
            workspace.activeWindow = window;
        else
            workspace.activeClient = window;
    });
})();
)";
}

std::string kwinKeepKeyboardScript(pid_t pid, const std::string& title) {
    // KWin activates a new window before it tells scripts of it. One of
    // ours there already was shown with the keyboard meanwhile: nothing to
    // watch for. Only the first window of ours that appears is handled, so a
    // later click into it stays; the keyboard goes back only to a window
    // that is still there.
    return "(function () {\n" + windowsOf(pid, title) + R"(    var modern = "activeWindow" in workspace;
    function active() { return modern ? workspace.activeWindow : workspace.activeClient; }
    var had = active();
    if (!had || windows.some(mine)) return;
    var added = workspace.windowAdded || workspace.clientAdded;
    function handBack(window) {
        if (!mine(window)) return;
        added.disconnect(handBack);
        var now = workspace.windowList ? workspace.windowList() : workspace.clientList();
        if (active() !== window || now.indexOf(had) < 0) return;
        if (modern)
            workspace.activeWindow = had;
        else
            workspace.activeClient = had;
    }
    added.connect(handBack);
})();
)";
}

}  // namespace platform::ui
