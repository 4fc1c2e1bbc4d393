// Global gestures in a Wayland session, through the desktop's
// GlobalShortcuts portal: the compositor alone sees every key there, so the
// gestures are bound with the desktop, which reports each one's press
// (Activated) and release (Deactivated).

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/dbus/SessionBus.h"
#include "platform/keyevents/KeyEventSource.h"
#include "platform/keyevents/PortalBindSchedule.h"
#include "platform/log/Log.h"
#include "platform/x11/X11Keys.h"

// Xlib last (for keysym names): its macros must not reach the headers above.
#include <X11/Xlib.h>
#undef Status  // Xlib's macro; ours is platform::Status

namespace platform {
namespace {

constexpr const char* kDomain = "PortalKeyEventSource";
constexpr const char* kPortal = dbus::kPortalName;
constexpr const char* kPortalPath = dbus::kPortalPath;
constexpr const char* kShortcuts = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kShortcutsService = "org.freedesktop.impl.portal.GlobalShortcuts";
// Asking whether the desktop has the portal at all happens on the caller's
// thread (the main thread): a portal that is still starting gets this long.
constexpr std::uint64_t kOfferTimeoutMicroseconds = 2'000'000;

using Clock = std::chrono::steady_clock;

const Logger& portalLog() {
    static const Logger log("com.kelvatrum.Parlowen", "hotkey");
    return log;
}

// Skips the rest of an a{sv} entry's value.
int skipVariant(sd_bus_message* m) { return sd_bus_message_skip(m, "v"); }

// A string or object path in a variant (the portal's session handle comes as either).
std::optional<std::string> readStringVariant(sd_bus_message* m) {
    char type = 0;
    const char* contents = nullptr;
    if (sd_bus_message_peek_type(m, &type, &contents) < 0 || type != SD_BUS_TYPE_VARIANT || !contents) return {};
    const std::string signature = contents;
    if (signature != "s" && signature != "o") {
        skipVariant(m);
        return {};
    }
    const char* value = nullptr;
    if (sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, signature.c_str()) < 0) return {};
    if (sd_bus_message_read_basic(m, signature[0], &value) < 0) return {};
    sd_bus_message_exit_container(m);
    return std::string(value ? value : "");
}

// The shortcuts of a Response or ShortcutsChanged: id and trigger text.
std::optional<std::vector<DesktopTrigger>> readShortcuts(sd_bus_message* m) {
    std::vector<DesktopTrigger> out;
    if (sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "(sa{sv})") < 0) return {};
    while (sd_bus_message_enter_container(m, SD_BUS_TYPE_STRUCT, "sa{sv}") > 0) {
        const char* id = nullptr;
        if (sd_bus_message_read(m, "s", &id) < 0) return {};
        DesktopTrigger trigger{id ? id : "", ""};
        if (sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sv}") < 0) return {};
        while (sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv") > 0) {
            const char* key = nullptr;
            if (sd_bus_message_read(m, "s", &key) < 0) return {};
            if (key && std::string_view(key) == "trigger_description") {
                trigger.trigger = readStringVariant(m).value_or("");
            } else if (skipVariant(m) < 0) {
                return {};
            }
            sd_bus_message_exit_container(m);
        }
        sd_bus_message_exit_container(m);
        sd_bus_message_exit_container(m);
        out.push_back(std::move(trigger));
    }
    sd_bus_message_exit_container(m);
    return out;
}

class PortalKeyEventSource final : public KeyEventSource {
public:
    PortalKeyEventSource(Environment env, PortalKeyEventSourceOptions options)
        : env_(std::move(env)),
          callTimeoutMicroseconds_(static_cast<std::uint64_t>(
              std::chrono::duration_cast<std::chrono::microseconds>(options.callTimeout).count())),
          schedule_(options) {}
    ~PortalKeyEventSource() override { close(); }

    Status open(Handler handler) override {
        std::lock_guard openLock(openMutex_);
        if (thread_.joinable()) return ok();
        auto bus = dbus::connectSessionBus(env_, kDomain);
        if (!bus) return fail(bus.error());
        // A portal that does not answer yet is opened all the same: the
        // session it refuses is asked for again.
        if (auto offered = portalOffer(bus->get()); !offered) return fail(offered.error());
        const char* unique = nullptr;
        if (int r = sd_bus_get_unique_name(bus->get(), &unique); r < 0)
            return fail(dbus::busError(kDomain, r, nullptr, "no name on the session bus"));
        sender_ = dbus::portalSenderPart(unique);
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_ < 0) return fail(Error::make(kDomain, 1, "eventfd", "cannot create an event descriptor"));
        {
            std::lock_guard lock(mutex_);
            handler_ = std::move(handler);
            stopping_ = false;
            schedule_.restart();
        }
        bus_ = std::move(*bus);
        thread_ = std::thread([this] { run(); });
        return ok();
    }

    void close() override {
        std::lock_guard openLock(openMutex_);
        if (!thread_.joinable()) return;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake();
        thread_.join();
        ::close(wake_);
        wake_ = -1;
        bus_.reset();
        std::lock_guard lock(mutex_);
        handler_ = nullptr;
    }

    bool isOpen() const override {
        std::lock_guard openLock(openMutex_);
        return thread_.joinable();
    }

    void setEnabled(bool enabled) override {
        std::lock_guard lock(mutex_);
        enabled_ = enabled;
    }

    // The desktop keeps what it binds from applications; nothing else is swallowed.
    void setSwallowed(std::vector<KeyChord>) override {}

    bool canOpen() override {
        if (isOpen()) return true;
        auto bus = dbus::connectSessionBus(env_, kDomain);
        return bus && portalOffer(bus->get()).has_value();
    }

    KeySourceProblem problem() override {
        if (isOpen()) {
            std::lock_guard lock(mutex_);
            return schedule_.isRefused() ? KeySourceProblem::shortcutsRefused : KeySourceProblem::none;
        }
        return canOpen() ? KeySourceProblem::none : KeySourceProblem::noShortcutsPortal;
    }

    void retry() override {
        {
            std::lock_guard lock(mutex_);
            schedule_.askAgain();
        }
        wake();
    }

    void setOnProblemChanged(std::function<void()> f) override {
        std::lock_guard lock(mutex_);
        onProblem_ = std::move(f);
    }

    bool desktopOwnsBindings() const override { return true; }

    void setBindings(std::vector<KeyBinding> bindings) override {
        {
            std::lock_guard lock(mutex_);
            if (bindings == bindings_) return;
            bindings_ = std::move(bindings);
            schedule_.changed();
        }
        wake();
    }

    std::vector<DesktopTrigger> desktopTriggers() const override {
        std::lock_guard lock(mutex_);
        return triggers_;
    }

    void setOnDesktopTriggersChanged(std::function<void()> f) override {
        std::lock_guard lock(mutex_);
        onTriggers_ = std::move(f);
    }

private:
    // Fails where the desktop has no GlobalShortcuts portal; a portal that
    // does not answer in time may still be starting.
    static Status portalOffer(sd_bus* bus) {
        const auto offer = dbus::askPortal(bus, kShortcuts, kOfferTimeoutMicroseconds);
        if (offer.answer == dbus::PortalOffer::Answer::absent)
            return fail(Error::make(kDomain, 2, "noGlobalShortcuts",
                                    "the desktop offers no global shortcuts (the GlobalShortcuts portal): " +
                                        offer.detail));
        if (offer.answer == dbus::PortalOffer::Answer::silent)
            portalLog().notice("global shortcuts: the portal does not answer yet ({})", offer.detail);
        return ok();
    }

    void wake() {
        if (wake_ < 0) return;
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    }

    // ---- the source's thread ----

    // The portal's signals, and its owner on the bus, heard on the connection there is.
    void watchPortal() {
        sd_bus* bus = bus_.get();
        const std::pair<const char*, sd_bus_message_handler_t> signals[] = {
            {"Activated", &PortalKeyEventSource::onActivated},
            {"Deactivated", &PortalKeyEventSource::onDeactivated},
            {"ShortcutsChanged", &PortalKeyEventSource::onShortcutsChanged},
        };
        for (const auto& [member, handler] : signals) {
            sd_bus_slot* slot = nullptr;
            if (sd_bus_match_signal(bus, &slot, kPortal, kPortalPath, kShortcuts, member, handler, this) >= 0)
                watches_.emplace_back(slot);
        }
        sd_bus_slot* owner = nullptr;
        if (dbus::watchNameOwner(bus, &owner, kPortal, &PortalKeyEventSource::onOwnerChanged, this) >= 0)
            watches_.emplace_back(owner);
    }

    // A portal that went away leaves the session it made for us with the
    // desktop's service (KDE's keeps it), and the gestures' keys with it.
    // The next portal names a session after the caller's bus name and the
    // session token, so asked from this connection it would get the old
    // session's name: the service refuses it while it holds that session,
    // and the portal then closes the service's session of that name, the
    // old one, so the keys reach the focused program until a later request
    // binds them. From a new connection the session has a name of its own,
    // which the service binds while the old one still holds the keys (both
    // bind the desktop's same shortcuts, which it keys on the token).
    bool reconnect() {
        auto bus = dbus::connectSessionBus(env_, kDomain);
        const char* unique = nullptr;
        if (int r = bus ? sd_bus_get_unique_name(bus->get(), &unique) : 0; !bus || r < 0) {
            portalLog().error("global shortcuts: cannot connect to the session bus anew ({})",
                              bus ? dbus::busError(kDomain, r, nullptr, "no name").description
                                  : bus.error().description);
            return false;
        }
        // What was watched on the old connection goes with it.
        requests_.clear();
        closed_.reset();
        services_.clear();
        watches_.clear();
        bus_ = std::move(*bus);
        sender_ = dbus::portalSenderPart(unique);
        watchPortal();
        // A new portal that took the name before the old connection heard it
        // is not heard of on this one.
        if (!dbus::nameOwner(bus_.get(), kPortal).empty()) {
            std::lock_guard lock(mutex_);
            if (schedule_.isRefused()) schedule_.askAgain();
        }
        return true;
    }

    void run() {
        watchPortal();
        for (;;) {
            int r;
            while ((r = sd_bus_process(bus_.get(), nullptr)) > 0) {
            }
            if (r < 0) {
                portalLog().error("global shortcuts: the session bus connection ended ({})", r);
                break;
            }
            if (portalLeft_ && reconnect()) portalLeft_ = false;
            auto step = PortalBindSchedule::Step::wait;
            std::optional<Clock::time_point> retryAt;
            {
                std::lock_guard lock(mutex_);
                if (stopping_) break;
                step = schedule_.next(Clock::now(), bindings_.empty());
                retryAt = schedule_.retryAt();
            }
            if (step == PortalBindSchedule::Step::giveUp) {
                // Its answer, should it come after all, binds nothing: the next request does.
                requests_.clear();
                refusedBy("the desktop did not answer the request for the gestures");
                std::lock_guard lock(mutex_);
                retryAt = schedule_.retryAt();
            }
            if (step == PortalBindSchedule::Step::unbind) {
                closeSession();
                // Nothing to bind is nothing refused.
                held();
            }
            // Not every desktop binds anew within a session: a new one
            // takes the changed gestures everywhere.
            if (step == PortalBindSchedule::Step::bind) {
                closeSession();
                createSession();
                std::lock_guard lock(mutex_);
                retryAt = schedule_.retryAt();
            }
            sd_bus* bus = bus_.get();
            pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0},
                             {wake_, POLLIN, 0}};
            std::uint64_t until = 0;
            int timeout = -1;
            if (sd_bus_get_timeout(bus, &until) > 0 && until != UINT64_MAX) {
                timespec now{};
                ::clock_gettime(CLOCK_MONOTONIC, &now);
                const std::uint64_t nowUs = std::uint64_t(now.tv_sec) * 1'000'000 + std::uint64_t(now.tv_nsec) / 1000;
                timeout = until > nowUs ? static_cast<int>((until - nowUs + 999) / 1000) : 0;
            }
            if (retryAt) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(*retryAt - Clock::now()).count();
                const int retryTimeout = static_cast<int>(std::clamp<long long>(left, 0, INT32_MAX));
                timeout = timeout < 0 ? retryTimeout : std::min(timeout, retryTimeout);
            }
            ::poll(fds, 2, timeout);
            if (fds[1].revents) {
                std::uint64_t count = 0;
                [[maybe_unused]] auto n = ::read(wake_, &count, sizeof count);
            }
        }
        closeSession();
        requests_.clear();
        closed_.reset();
        services_.clear();
        watches_.clear();
    }

    std::string nextToken() { return "parlowen" + std::to_string(++tokenCounter_); }

    // Watches the Response of the request `token` names before the call
    // that makes it, so it cannot be missed.
    std::string watchResponse(const std::string& token, sd_bus_message_handler_t handler) {
        const std::string path = fmt::format("{}/request/{}/{}", kPortalPath, sender_, token);
        sd_bus_slot* slot = nullptr;
        sd_bus_match_signal(bus_.get(), &slot, kPortal, path.c_str(), "org.freedesktop.portal.Request", "Response",
                            handler, this);
        requests_[path] = Slot(slot);
        return path;
    }

    // The gestures as the portal takes them: a(sa{sv}) of id, description
    // and, where it can be named, the preferred trigger.
    static int appendShortcuts(sd_bus_message* m, const std::vector<KeyBinding>& bindings) {
        int r = sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, "(sa{sv})");
        for (const auto& binding : bindings) {
            if (r < 0) break;
            r = sd_bus_message_open_container(m, SD_BUS_TYPE_STRUCT, "sa{sv}");
            if (r >= 0) r = sd_bus_message_append(m, "s", binding.id.c_str());
            if (r >= 0) r = sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, "{sv}");
            if (r >= 0) r = sd_bus_message_append(m, "{sv}", "description", "s", binding.description.c_str());
            // A modifier held alone has no trigger the portal can name; the
            // user gives it one in the desktop's settings.
            if (auto trigger = binding.hold ? std::nullopt : portalTrigger(binding.keyCode, binding.modifiers);
                r >= 0 && trigger)
                r = sd_bus_message_append(m, "{sv}", "preferred_trigger", "s", trigger->c_str());
            if (r >= 0) r = sd_bus_message_close_container(m);
            if (r >= 0) r = sd_bus_message_close_container(m);
        }
        if (r >= 0) r = sd_bus_message_close_container(m);
        return r;
    }

    // A session with the current gestures. The session token stays the same
    // from run to run: the desktop keys the user's own triggers on it.
    // Plasma 5.27 binds the shortcuts given with the session (and answers
    // with their triggers); later desktops bind them through BindShortcuts.
    void createSession() {
        std::vector<KeyBinding> bindings;
        {
            std::lock_guard lock(mutex_);
            bindings = bindings_;
            schedule_.started();
        }
        const std::string token = nextToken();
        watchResponse(token, &PortalKeyEventSource::onSessionCreated);
        sd_bus_message* call = nullptr;
        int r = sd_bus_message_new_method_call(bus_.get(), &call, kPortal, kPortalPath, kShortcuts, "CreateSession");
        dbus::Message owned(call);
        if (r >= 0) r = sd_bus_message_open_container(call, SD_BUS_TYPE_ARRAY, "{sv}");
        if (r >= 0) r = sd_bus_message_append(call, "{sv}", "handle_token", "s", token.c_str());
        if (r >= 0) r = sd_bus_message_append(call, "{sv}", "session_handle_token", "s", "parlowen");
        if (r >= 0) r = sd_bus_message_open_container(call, SD_BUS_TYPE_DICT_ENTRY, "sv");
        if (r >= 0) r = sd_bus_message_append(call, "s", "shortcuts");
        if (r >= 0) r = sd_bus_message_open_container(call, SD_BUS_TYPE_VARIANT, "a(sa{sv})");
        if (r >= 0) r = appendShortcuts(call, bindings);
        if (r >= 0) r = sd_bus_message_close_container(call);
        if (r >= 0) r = sd_bus_message_close_container(call);
        if (r >= 0) r = sd_bus_message_close_container(call);
        sendBindingCall(call, r, "CreateSession", "no session");
    }

    void bind() {
        std::vector<KeyBinding> bindings;
        std::string session;
        {
            std::lock_guard lock(mutex_);
            bindings = bindings_;
            session = session_;
            schedule_.started();
        }
        const std::string token = nextToken();
        watchResponse(token, &PortalKeyEventSource::onBound);
        sd_bus_message* call = nullptr;
        int r = sd_bus_message_new_method_call(bus_.get(), &call, kPortal, kPortalPath, kShortcuts, "BindShortcuts");
        dbus::Message owned(call);
        if (r >= 0) r = sd_bus_message_append(call, "o", session.c_str());
        if (r >= 0) r = appendShortcuts(call, bindings);
        if (r >= 0) r = sd_bus_message_append(call, "sa{sv}", "", 1, "handle_token", "s", token.c_str());
        sendBindingCall(call, r, "BindShortcuts", "binding failed");
    }

    // Sends a call that binds the gestures (`r`: how building it went); when
    // it fails, nothing is pending any more, so the next change binds anew.
    // One that found no answer in time is still under way.
    void sendBindingCall(sd_bus_message* call, int r, const char* method, const char* failure) {
        dbus::ScopedError error;
        sd_bus_message* reply = nullptr;
        if (r >= 0) r = sd_bus_call(bus_.get(), call, callTimeoutMicroseconds_, &error.error, &reply);
        dbus::Message replyOwned(reply);
        if (r == -ETIMEDOUT) {
            // The desktop may be starting the service that answers it (on
            // demand, on a busy machine): its answer may come yet. Asking
            // again meanwhile would have it refuse one of two sessions of
            // the same name and close the other, leaving the gestures
            // unbound while the user presses them. Until it answers no
            // gesture reaches the program, which is told as a refusal is.
            bool newly = false;
            std::function<void()> notify;
            {
                std::lock_guard lock(mutex_);
                newly = schedule_.unanswered(Clock::now());
                notify = onProblem_;
            }
            portalLog().notice("global shortcuts: {} has not answered in {} ms; waiting for the desktop's answer",
                               method, callTimeoutMicroseconds_ / 1000);
            if (newly && notify) notify();
            return;
        }
        if (r < 0) {
            refusedBy(fmt::format("{}: {}", failure, dbus::busError(kDomain, r, &error.error, method).description));
        }
    }

    // The gestures are not bound: logs why, reports it (once per refusal)
    // and asks again later, each time after twice the delay, up to the last.
    void refusedBy(const std::string& why) {
        Duration delay{};
        bool newly = false;
        std::function<void()> notify;
        {
            std::lock_guard lock(mutex_);
            newly = !schedule_.isRefused();
            delay = schedule_.refused(Clock::now());
            notify = onProblem_;
        }
        portalLog().error("global shortcuts: {}; asking again in {} ms", why,
                          std::chrono::duration_cast<std::chrono::milliseconds>(delay).count());
        if (newly && notify) notify();
    }

    // The desktop holds the gestures (or there are none to hold).
    void held() {
        bool wasRefused = false;
        std::function<void()> notify;
        {
            std::lock_guard lock(mutex_);
            wasRefused = schedule_.held();
            notify = onProblem_;
        }
        if (!wasRefused) return;
        portalLog().notice("global shortcuts: the desktop binds the gestures again");
        if (notify) notify();
    }

    void closeSession() {
        std::string session;
        {
            std::lock_guard lock(mutex_);
            session = std::exchange(session_, {});
        }
        if (session.empty()) return;
        closed_.reset();
        sd_bus_call_method(bus_.get(), kPortal, session.c_str(), "org.freedesktop.portal.Session", "Close", nullptr,
                           nullptr, "");
        releaseAll();
    }

    // The session ended on the desktop's side: the gestures are gone with it.
    void lostSession(const std::string& why) {
        closed_.reset();
        requests_.clear();
        {
            std::lock_guard lock(mutex_);
            session_.clear();
        }
        releaseAll();
        refusedBy(why);
    }

    static int onSessionClosed(sd_bus_message* m, void* self, sd_bus_error*) {
        auto* source = static_cast<PortalKeyEventSource*>(self);
        if (source->ownSession(sd_bus_message_get_path(m))) source->lostSession("the desktop closed the session");
        return 0;
    }

    // The desktop's service behind the portal (xdg-desktop-portal-kde on
    // Plasma) serves the session; the portal keeps a session whose service
    // died, and nothing arrives through it any more. Its name is watched
    // from the first session on.
    void watchShortcutServices() { services_.watchRunning(bus_.get(), callTimeoutMicroseconds_); }

    bool idle() {
        std::lock_guard lock(mutex_);
        return bindings_.empty() || (session_.empty() && !schedule_.isPending());
    }

    void serviceOwnerChanged(bool left, bool arrived) {
        if (left && !idle()) {
            requests_.clear();
            // Closed at the portal, which would otherwise refuse a new session of the same name.
            closeSession();
            refusedBy("the desktop's shortcut service went away");
        }
        // Back (or started anew): asked at once.
        if (arrived) {
            std::lock_guard lock(mutex_);
            if (schedule_.isRefused()) schedule_.askAgain();
        }
    }

    // The portal went away (its session with it) or another took its name.
    static int onOwnerChanged(sd_bus_message* m, void* self, sd_bus_error*) {
        auto* source = static_cast<PortalKeyEventSource*>(self);
        const char *name = nullptr, *from = nullptr, *to = nullptr;
        if (sd_bus_message_read(m, "sss", &name, &from, &to) < 0 || !from || !to) return 0;
        if (*from) {
            if (!source->idle()) source->lostSession("the desktop's portal went away");
            // Not on the bus's own dispatch: the connection is replaced on the source's loop.
            source->portalLeft_ = true;
        }
        // A new portal is asked at once; one that a pending call started answers that call.
        if (*to) {
            std::lock_guard lock(source->mutex_);
            if (source->schedule_.isRefused()) source->schedule_.askAgain();
        }
        return 0;
    }

    // A hold that was down when its session ended comes up, so no gesture
    // stays pressed.
    void releaseAll() {
        Handler handler;
        std::vector<KeyEvent> releases;
        {
            std::lock_guard lock(mutex_);
            std::uint64_t flags = 0;
            for (const auto& b : bindings_)
                if (b.hold && active_.contains(b.id)) flags |= modifierKeyFlags(b.keyCode);
            for (const auto& b : bindings_) {
                if (!b.hold || !active_.contains(b.id)) continue;
                flags &= ~modifierKeyFlags(b.keyCode);
                releases.push_back({KeyEventType::flagsChanged, b.keyCode, flags, false});
            }
            active_.clear();
            if (enabled_) handler = handler_;
        }
        if (handler)
            for (const auto& e : releases) handler(e);
    }

    // Reads a Response's code; the results stay to be read.
    static std::optional<std::uint32_t> responseCode(sd_bus_message* m) {
        std::uint32_t code = 0;
        if (sd_bus_message_read(m, "u", &code) < 0) return {};
        return code;
    }

    void forgetRequest(sd_bus_message* m) {
        if (const char* path = sd_bus_message_get_path(m)) requests_.erase(path);
    }

    static int onSessionCreated(sd_bus_message* m, void* self, sd_bus_error*) {
        auto* source = static_cast<PortalKeyEventSource*>(self);
        auto code = responseCode(m);
        std::string session;
        std::optional<std::vector<DesktopTrigger>> triggers;
        if (code == 0u && sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sv}") >= 0) {
            while (sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv") > 0) {
                const char* key = nullptr;
                sd_bus_message_read(m, "s", &key);
                if (key && std::string_view(key) == "session_handle") {
                    session = readStringVariant(m).value_or("");
                } else if (key && std::string_view(key) == "shortcuts" &&
                           sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, "a(sa{sv})") >= 0) {
                    triggers = readShortcuts(m);
                    sd_bus_message_exit_container(m);
                } else {
                    skipVariant(m);
                }
                sd_bus_message_exit_container(m);
            }
        }
        source->forgetRequest(m);
        if (session.empty()) {
            source->refusedBy(fmt::format("the desktop refused a session (response {})", code.value_or(99)));
            return 0;
        }
        portalLog().info("global shortcuts: session {}", session);
        {
            std::lock_guard lock(source->mutex_);
            source->session_ = session;
        }
        sd_bus_slot* closed = nullptr;
        sd_bus_match_signal(source->bus_.get(), &closed, kPortal, session.c_str(), "org.freedesktop.portal.Session",
                            "Closed", &PortalKeyEventSource::onSessionClosed, source);
        source->closed_.reset(closed);
        source->watchShortcutServices();
        // Bound with the session: nothing more to ask.
        if (triggers && !triggers->empty()) {
            source->held();
            source->updateTriggers(std::move(*triggers));
        } else {
            source->bind();
        }
        return 0;
    }

    static int onBound(sd_bus_message* m, void* self, sd_bus_error*) {
        auto* source = static_cast<PortalKeyEventSource*>(self);
        auto code = responseCode(m);
        std::optional<std::vector<DesktopTrigger>> triggers;
        if (code == 0u && sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sv}") >= 0) {
            while (sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv") > 0) {
                const char* key = nullptr;
                sd_bus_message_read(m, "s", &key);
                if (key && std::string_view(key) == "shortcuts" &&
                    sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, "a(sa{sv})") >= 0) {
                    triggers = readShortcuts(m);
                    sd_bus_message_exit_container(m);
                } else {
                    skipVariant(m);
                }
                sd_bus_message_exit_container(m);
            }
        }
        source->forgetRequest(m);
        // 1: the user said no to the shortcuts, which is not asked again unasked.
        if (code == 1u) {
            portalLog().error("global shortcuts: the user did not bind the gestures");
            std::lock_guard lock(source->mutex_);
            source->schedule_.answered();
        } else if (code != 0u) {
            source->refusedBy(fmt::format("the desktop did not bind the gestures (response {})", code.value_or(99)));
        } else {
            source->held();
        }
        if (triggers) source->updateTriggers(std::move(*triggers));
        return 0;
    }

    static int onShortcutsChanged(sd_bus_message* m, void* self, sd_bus_error*) {
        auto* source = static_cast<PortalKeyEventSource*>(self);
        const char* session = nullptr;
        if (sd_bus_message_read(m, "o", &session) < 0 || !source->ownSession(session)) return 0;
        if (auto triggers = readShortcuts(m)) source->updateTriggers(std::move(*triggers));
        return 0;
    }

    static int onActivated(sd_bus_message* m, void* self, sd_bus_error*) {
        static_cast<PortalKeyEventSource*>(self)->activation(m, true);
        return 0;
    }
    static int onDeactivated(sd_bus_message* m, void* self, sd_bus_error*) {
        static_cast<PortalKeyEventSource*>(self)->activation(m, false);
        return 0;
    }

    bool ownSession(const char* session) {
        std::lock_guard lock(mutex_);
        return session && !session_.empty() && session_ == session;
    }

    void updateTriggers(std::vector<DesktopTrigger> triggers) {
        std::function<void()> notify;
        {
            std::lock_guard lock(mutex_);
            for (auto& trigger : triggers) {
                auto known = std::find_if(triggers_.begin(), triggers_.end(),
                                          [&](const DesktopTrigger& t) { return t.id == trigger.id; });
                if (known != triggers_.end())
                    *known = trigger;
                else
                    triggers_.push_back(trigger);
            }
            notify = onTriggers_;
        }
        for (const auto& trigger : triggers)
            portalLog().info("global shortcuts: {} is bound to {}", trigger.id,
                             trigger.trigger.empty() ? std::string("nothing") : trigger.trigger);
        if (notify) notify();
    }

    // A press or release of a bound gesture, as the key events the router
    // reads: a combination's key-down; a hold's modifier change.
    void activation(sd_bus_message* m, bool down) {
        const char* session = nullptr;
        const char* id = nullptr;
        if (sd_bus_message_read(m, "os", &session, &id) < 0 || !ownSession(session) || !id) return;
        Handler handler;
        KeyEvent event;
        {
            std::lock_guard lock(mutex_);
            auto binding = std::find_if(bindings_.begin(), bindings_.end(),
                                        [&](const KeyBinding& b) { return b.id == id; });
            if (binding == bindings_.end()) return;
            const bool wasActive = active_.contains(binding->id);
            if (down)
                active_.insert(binding->id);
            else
                active_.erase(binding->id);
            if (binding->hold) {
                if (wasActive == down) return;
                std::uint64_t flags = 0;
                for (const auto& other : bindings_)
                    if (other.hold && active_.contains(other.id)) flags |= modifierKeyFlags(other.keyCode);
                event = {KeyEventType::flagsChanged, binding->keyCode, flags, false};
            } else {
                if (!down) return;  // a combination has no release
                // The desktop repeats Activated while the keys stay down.
                event = {KeyEventType::keyDown, binding->keyCode, binding->modifiers, wasActive};
            }
            if (!enabled_) return;
            handler = handler_;
        }
        if (handler) handler(event);
    }

    struct SlotDeleter {
        void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
    };
    using Slot = std::unique_ptr<sd_bus_slot, SlotDeleter>;

    const Environment env_;
    const std::uint64_t callTimeoutMicroseconds_;
    mutable std::mutex openMutex_;
    std::thread thread_;
    dbus::Bus bus_;
    int wake_ = -1;
    std::string sender_;
    int tokenCounter_ = 0;                  // the thread's
    std::map<std::string, Slot> requests_;  // the thread's: Response watches by request path
    Slot closed_;                           // the thread's: the session's Closed watch
    std::vector<Slot> watches_;             // the thread's: the portal's signals and owner
    bool portalLeft_ = false;               // the thread's: the portal's owner left; connect anew
    // The thread's: the services behind the portal.
    dbus::PortalServiceWatch services_{kShortcutsService,
                                       [this](bool left, bool arrived) { serviceOwnerChanged(left, arrived); }};

    mutable std::mutex mutex_;
    Handler handler_;
    bool enabled_ = true;
    bool stopping_ = false;
    PortalBindSchedule schedule_;
    std::string session_;
    std::vector<KeyBinding> bindings_;
    std::set<std::string> active_;
    std::vector<DesktopTrigger> triggers_;
    std::function<void()> onTriggers_;
    std::function<void()> onProblem_;
};

}  // namespace

std::optional<std::string> portalTrigger(std::uint16_t macKeyCode, std::uint64_t modifiers) {
    auto keysym = keysymForMacKeyCode(macKeyCode);
    if (!keysym) return std::nullopt;
    const char* name = XKeysymToString(*keysym);
    if (!name) return std::nullopt;
    std::string text;
    if (modifiers & KeyEventFlag::control) text += "CTRL+";
    if (modifiers & KeyEventFlag::option) text += "ALT+";
    if (modifiers & KeyEventFlag::shift) text += "SHIFT+";
    if (modifiers & KeyEventFlag::command) text += "LOGO+";
    return text + name;
}

std::unique_ptr<KeyEventSource> makePortalKeyEventSource(const Environment& env, PortalKeyEventSourceOptions options) {
    return std::make_unique<PortalKeyEventSource>(env, options);
}

}  // namespace platform
