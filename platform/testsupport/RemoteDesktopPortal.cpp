#include "platform/testsupport/RemoteDesktopPortal.h"

#include <systemd/sd-bus.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <variant>

#include <fmt/format.h>

#include "platform/dbus/SessionBus.h"

namespace testsupport {

namespace {
constexpr const char* kName = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSessionPrefix = "/org/freedesktop/portal/desktop/session";
constexpr const char* kDomain = "RemoteDesktopPortal";
constexpr const char* kNotAllowed = "org.freedesktop.portal.Error.NotAllowed";
}  // namespace

struct RemoteDesktopPortal::State {
    platform::dbus::Bus bus;
    sd_bus_slot* portalSlot = nullptr;
    sd_bus_slot* sessionSlot = nullptr;
    std::atomic<bool> stopping{false};

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    Answer answer = Answer::allow;
    bool hold = false;
    std::deque<std::function<void()>> jobs;  // bus work asked for from the test's thread
    std::vector<std::function<void()>> held;  // answers waiting for release()
    std::vector<Key> keys;
    std::vector<Selection> selections;
    int questions = 0;
    int starts = 0;
    std::vector<std::string> issued;
    std::set<std::string> validTokens;

    struct Session {
        std::optional<std::string> restoreToken;
        bool started = false;
        bool closed = false;
    };
    std::map<std::string, Session> sessions;  // by object path; the bus thread's own
};

namespace {

using State = RemoteDesktopPortal::State;
using Answer = RemoteDesktopPortal::Answer;
using Options = std::map<std::string, std::variant<std::string, std::uint32_t>>;

int readOptions(sd_bus_message* m, Options& out) {
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    if (r < 0) return r;
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* key = nullptr;
        if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
        char type = 0;
        const char* contents = nullptr;
        if ((r = sd_bus_message_peek_type(m, &type, &contents)) < 0) return r;
        const std::string c = contents ? contents : "";
        if (c == "s") {
            const char* s = nullptr;
            if ((r = sd_bus_message_read(m, "v", "s", &s)) < 0) return r;
            out[key] = std::string(s);
        } else if (c == "u") {
            std::uint32_t u = 0;
            if ((r = sd_bus_message_read(m, "v", "u", &u)) < 0) return r;
            out[key] = u;
        } else if ((r = sd_bus_message_skip(m, "v")) < 0) {
            return r;
        }
        if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

std::optional<std::string> text(const Options& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || !std::holds_alternative<std::string>(it->second)) return std::nullopt;
    return std::get<std::string>(it->second);
}
std::optional<std::uint32_t> number(const Options& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || !std::holds_alternative<std::uint32_t>(it->second)) return std::nullopt;
    return std::get<std::uint32_t>(it->second);
}

std::string senderPart(sd_bus_message* m) {
    const char* sender = sd_bus_message_get_sender(m);
    std::string s = sender ? sender : "unknown";
    if (!s.empty() && s[0] == ':') s.erase(0, 1);
    for (auto& ch : s)
        if (ch == '.') ch = '_';
    return s;
}

std::string requestPath(sd_bus_message* m, const Options& o) {
    return fmt::format("{}/request/{}/{}", kPath, senderPart(m), text(o, "handle_token").value_or("t"));
}

// Replies with the request's path, then answers on it (a{sv} of strings and numbers).
int replyAndRespond(State& s, sd_bus_message* m, const std::string& request, std::uint32_t code,
                    const Options& results) {
    int r = sd_bus_reply_method_return(m, "o", request.c_str());
    if (r < 0) return r;
    sd_bus_message* signal = nullptr;
    r = sd_bus_message_new_signal(s.bus.get(), &signal, request.c_str(), "org.freedesktop.portal.Request", "Response");
    if (r < 0) return r;
    platform::dbus::Message owned(signal);
    sd_bus_message_append(signal, "u", code);
    sd_bus_message_open_container(signal, 'a', "{sv}");
    for (const auto& [key, value] : results) {
        if (std::holds_alternative<std::string>(value))
            sd_bus_message_append(signal, "{sv}", key.c_str(), "s", std::get<std::string>(value).c_str());
        else
            sd_bus_message_append(signal, "{sv}", key.c_str(), "u", std::get<std::uint32_t>(value));
    }
    sd_bus_message_close_container(signal);
    return sd_bus_send(s.bus.get(), signal, nullptr);
}

int onCreateSession(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& s = *static_cast<State*>(userdata);
    Options o;
    if (int r = readOptions(m, o); r < 0) return r;
    const std::string session =
        fmt::format("{}/{}/{}", kSessionPrefix, senderPart(m), text(o, "session_handle_token").value_or("s"));
    s.sessions[session] = {};
    return replyAndRespond(s, m, requestPath(m, o), 0, {{"session_handle", session}});
}

int onSelectDevices(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    auto& s = *static_cast<State*>(userdata);
    const char* session = nullptr;
    if (int r = sd_bus_message_read(m, "o", &session); r < 0) return r;
    Options o;
    if (int r = readOptions(m, o); r < 0) return r;
    auto it = s.sessions.find(session);
    if (it == s.sessions.end() || it->second.closed)
        return sd_bus_error_set(error, kNotAllowed, "Invalid session");
    it->second.restoreToken = text(o, "restore_token");
    {
        std::lock_guard lock(s.mutex);
        s.selections.push_back({number(o, "types").value_or(0), number(o, "persist_mode"), text(o, "restore_token")});
    }
    return replyAndRespond(s, m, requestPath(m, o), 0, {});
}

int onStart(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    auto& s = *static_cast<State*>(userdata);
    const char* session = nullptr;
    const char* parent = nullptr;
    if (int r = sd_bus_message_read(m, "os", &session, &parent); r < 0) return r;
    Options o;
    if (int r = readOptions(m, o); r < 0) return r;
    auto it = s.sessions.find(session);
    if (it == s.sessions.end() || it->second.closed)
        return sd_bus_error_set(error, kNotAllowed, "Invalid session");
    const std::string request = requestPath(m, o);
    int r = sd_bus_reply_method_return(m, "o", request.c_str());
    if (r < 0) return r;

    std::unique_lock lock(s.mutex);
    const auto& token = it->second.restoreToken;
    const bool restored = token && s.validTokens.erase(*token) > 0;
    if (!restored) ++s.questions;
    const Answer answer = restored ? Answer::allow : s.answer;
    const std::string path = session;
    auto respond = [&s, path, request, answer] {
        Options results;
        std::unique_lock inner(s.mutex);
        if (answer == Answer::allow) {
            auto found = s.sessions.find(path);
            if (found == s.sessions.end() || found->second.closed) return;
            found->second.started = true;
            ++s.starts;
            const std::string fresh = fmt::format("token-{}", s.issued.size() + 1);
            s.issued.push_back(fresh);
            s.validTokens.insert(fresh);
            results = {{"devices", std::uint32_t{1}}, {"restore_token", fresh}};
        }
        inner.unlock();
        s.changed.notify_all();
        sd_bus_message* signal = nullptr;
        if (sd_bus_message_new_signal(s.bus.get(), &signal, request.c_str(), "org.freedesktop.portal.Request",
                                      "Response") < 0)
            return;
        platform::dbus::Message owned(signal);
        sd_bus_message_append(signal, "u", static_cast<std::uint32_t>(answer));
        sd_bus_message_open_container(signal, 'a', "{sv}");
        for (const auto& [key, value] : results) {
            if (std::holds_alternative<std::string>(value))
                sd_bus_message_append(signal, "{sv}", key.c_str(), "s", std::get<std::string>(value).c_str());
            else
                sd_bus_message_append(signal, "{sv}", key.c_str(), "u", std::get<std::uint32_t>(value));
        }
        sd_bus_message_close_container(signal);
        sd_bus_send(s.bus.get(), signal, nullptr);
    };
    if (!restored && s.hold) {
        s.held.push_back(std::move(respond));
        return 1;
    }
    lock.unlock();
    respond();
    return 1;
}

int onKeysym(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    auto& s = *static_cast<State*>(userdata);
    const char* session = nullptr;
    if (int r = sd_bus_message_read(m, "o", &session); r < 0) return r;
    Options o;
    if (int r = readOptions(m, o); r < 0) return r;
    std::int32_t keysym = 0;
    std::uint32_t state = 0;
    if (int r = sd_bus_message_read(m, "iu", &keysym, &state); r < 0) return r;
    auto it = s.sessions.find(session);
    if (it == s.sessions.end() || it->second.closed || !it->second.started)
        return sd_bus_error_set(error, kNotAllowed, "Session is not started");
    {
        std::lock_guard lock(s.mutex);
        s.keys.push_back({session, keysym, state});
    }
    s.changed.notify_all();
    return sd_bus_reply_method_return(m, "");
}

int onProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*, sd_bus_error*) {
    // Keyboard and pointer; version 2 knows restore tokens.
    return sd_bus_message_append(reply, "u", std::string_view(property) == "version" ? 2u : 3u);
}

int onClose(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& s = *static_cast<State*>(userdata);
    if (auto it = s.sessions.find(sd_bus_message_get_path(m)); it != s.sessions.end()) it->second.closed = true;
    return sd_bus_reply_method_return(m, "");
}

const sd_bus_vtable kPortalVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("CreateSession", "a{sv}", "o", onCreateSession, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SelectDevices", "oa{sv}", "o", onSelectDevices, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Start", "osa{sv}", "o", onStart, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("NotifyKeyboardKeysym", "oa{sv}iu", "", onKeysym, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("AvailableDeviceTypes", "u", onProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("version", "u", onProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable kSessionVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Close", "", "", onClose, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

int findSession(sd_bus*, const char* path, const char*, void* userdata, void** found, sd_bus_error*) {
    auto& s = *static_cast<State*>(userdata);
    if (!s.sessions.contains(path)) return 0;
    *found = userdata;
    return 1;
}

void serve(std::shared_ptr<State> state) {
    while (!state->stopping) {
        std::deque<std::function<void()>> jobs;
        {
            std::lock_guard lock(state->mutex);
            jobs.swap(state->jobs);
        }
        for (auto& job : jobs) job();
        int r = sd_bus_process(state->bus.get(), nullptr);
        if (r < 0) break;
        if (r > 0) continue;
        // Wakes at least every 20 ms for the test's requests and stop().
        if (sd_bus_wait(state->bus.get(), 20'000) < 0) break;
    }
}

}  // namespace

RemoteDesktopPortal::~RemoteDesktopPortal() { stop(); }

platform::Status RemoteDesktopPortal::start(const std::string& busAddress) {
    stop();
    auto bus = platform::dbus::connectSessionBus(platform::Environment().with("DBUS_SESSION_BUS_ADDRESS", busAddress),
                                                 kDomain);
    if (!bus) return platform::fail(bus.error());
    auto state = std::make_shared<State>();
    state->bus = std::move(*bus);
    int r = sd_bus_add_object_vtable(state->bus.get(), &state->portalSlot, kPath,
                                     "org.freedesktop.portal.RemoteDesktop", kPortalVtable, state.get());
    if (r >= 0)
        r = sd_bus_add_fallback_vtable(state->bus.get(), &state->sessionSlot, kSessionPrefix,
                                       "org.freedesktop.portal.Session", kSessionVtable, findSession, state.get());
    if (r >= 0) r = sd_bus_request_name(state->bus.get(), kName, 0);
    if (r < 0) {
        sd_bus_slot_unref(state->portalSlot);
        sd_bus_slot_unref(state->sessionSlot);
        return platform::fail(platform::dbus::busError(kDomain, r, nullptr, "cannot serve the portal's name"));
    }
    state_ = state;
    thread_ = std::thread(serve, state);
    return platform::ok();
}

void RemoteDesktopPortal::stop() {
    if (!state_ || state_->stopping) return;
    state_->stopping = true;
    if (thread_.joinable()) thread_.join();
    state_->portalSlot = sd_bus_slot_unref(state_->portalSlot);
    state_->sessionSlot = sd_bus_slot_unref(state_->sessionSlot);
    state_->bus.reset();
}

void RemoteDesktopPortal::setAnswer(Answer answer) {
    std::lock_guard lock(state_->mutex);
    state_->answer = answer;
}

void RemoteDesktopPortal::holdQuestions(bool hold) {
    std::lock_guard lock(state_->mutex);
    state_->hold = hold;
}

void RemoteDesktopPortal::release() {
    std::lock_guard lock(state_->mutex);
    for (auto& respond : state_->held) state_->jobs.push_back(std::move(respond));
    state_->held.clear();
}

void RemoteDesktopPortal::closeSessions() {
    auto state = state_;
    std::lock_guard lock(state->mutex);
    state->jobs.push_back([state] {
        for (auto& [path, session] : state->sessions) {
            if (session.closed) continue;
            session.closed = true;
            sd_bus_emit_signal(state->bus.get(), path.c_str(), "org.freedesktop.portal.Session", "Closed", "a{sv}", 0);
        }
    });
}

std::vector<RemoteDesktopPortal::Key> RemoteDesktopPortal::keys() const {
    std::lock_guard lock(state_->mutex);
    return state_->keys;
}

bool RemoteDesktopPortal::waitForKeys(std::size_t count, std::chrono::milliseconds bound) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, bound, [&] { return state_->keys.size() >= count; });
}

std::vector<RemoteDesktopPortal::Selection> RemoteDesktopPortal::selections() const {
    std::lock_guard lock(state_->mutex);
    return state_->selections;
}

int RemoteDesktopPortal::questions() const {
    std::lock_guard lock(state_->mutex);
    return state_->questions;
}

int RemoteDesktopPortal::starts() const {
    std::lock_guard lock(state_->mutex);
    return state_->starts;
}

std::vector<std::string> RemoteDesktopPortal::issuedTokens() const {
    std::lock_guard lock(state_->mutex);
    return state_->issued;
}

}  // namespace testsupport
