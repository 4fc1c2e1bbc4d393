#include "platform/ui/KWinDesktopFollower.h"

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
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
    }

    void follow(const std::string& title) override {
        std::lock_guard lock(mutex_);
        if (title.empty() || noKWin_ || !asked_.insert(title).second) return;
        pending_.push_back(title);
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        wake_.notify_all();
    }

    bool follows(const std::string& title) const override {
        std::lock_guard lock(mutex_);
        return following_.contains(title);
    }

private:
    // ---- the follower's thread ----

    void run() {
        for (;;) {
            std::string title;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
                if (stopping_) break;
                title = std::move(pending_.front());
                pending_.pop_front();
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
                    pending_.clear();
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
        if (!bus_) {
            auto bus = dbus::connectSessionBus(env_, kDomain);
            if (!bus) return fail(bus.error());
            bus_ = std::move(*bus);
        }
        sd_bus* bus = bus_.get();
        const std::string name = kwinFollowScriptName(title);
        // One an earlier run left loaded would keep the name taken.
        auto stale = callKWin(
            bus, "/Scripting", kScripting, "unloadScript",
            [&](sd_bus_message* m) { return sd_bus_message_append(m, "s", name.c_str()); }, kCallTimeoutMicroseconds);
        if (!stale) return fail(stale.error());

        // KWin reads the file as the script starts, after the call returns: it stays until quit.
        const auto file = scriptFolder() / fmt::format("parlowen-{}-every-desktop-{}.js", pid_, files_.size() + 1);
        {
            std::ofstream out(file, std::ios::trunc);
            out << kwinFollowScript(pid_, title);
            if (!out) return fail(Error::make(kDomain, 1, "writeFailed", "cannot write " + file.string()));
        }
        files_.push_back(file);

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
        bus_.reset();
    }

    const Environment env_;
    const pid_t pid_;
    std::thread thread_;
    dbus::Bus bus_;                            // the thread's
    std::vector<std::string> names_;           // the thread's: the scripts loaded
    std::vector<std::filesystem::path> files_;  // the thread's: their files

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool noKWin_ = false;
    std::set<std::string> asked_;
    std::deque<std::string> pending_;
    std::set<std::string> following_;
};

}  // namespace

std::unique_ptr<DesktopFollower> makeKWinDesktopFollower(const Environment& env) {
    return std::make_unique<KWinDesktopFollower>(env);
}

std::string kwinFollowScriptName(const std::string& title) {
    std::string slug;
    for (unsigned char c : title) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (keep || (c >= 'A' && c <= 'Z'))
            slug += static_cast<char>(keep ? c : c - 'A' + 'a');
        else if (!slug.empty() && slug.back() != '-')
            slug += '-';
    }
    while (!slug.empty() && slug.back() == '-') slug.pop_back();
    return "parlowen-every-desktop-" + slug;
}

std::string kwinFollowScript(pid_t pid, const std::string& title) {
    // KWin marks a caption that another window of the program has already
    // with " <2>" and the like. KWin 6 names clients windows.
    return fmt::format(R"((function () {{
    var pid = {}, title = {};
    function follow(window) {{
        if (!window || window.pid !== pid) return;
        var caption = String(window.caption);
        if (caption === title || caption.indexOf(title + " <") === 0) window.onAllDesktops = true;
    }}
    (workspace.windowAdded || workspace.clientAdded).connect(follow);
    (workspace.windowList ? workspace.windowList() : workspace.clientList()).forEach(follow);
}})();
)",
                       pid, quoted(title));
}

}  // namespace platform::ui
