#include "platform/testsupport/RemoteDesktopPortal.h"

#include <systemd/sd-bus.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <set>

#include <fmt/format.h>

#include "platform/testsupport/PortalConnection.h"

namespace testsupport {

namespace {
using portal::kNotAllowed;
}  // namespace

struct RemoteDesktopPortal::State {
    portal::Connection connection;
    // These callbacks report whether a path is a known session and mark it closed without erasing
    // it, so later calls on that path fail with "Invalid session".
    portal::SessionObjects sessionObjects{
        [this](const std::string& path) { return sessions.contains(path); },
        [this](const std::string& path) {
            if (auto it = sessions.find(path); it != sessions.end()) it->second.closed = true;
        }};

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    Answer answer = Answer::allow;
    bool hold = false;
    std::vector<std::function<void()>> held;  // answers waiting for release()
    std::vector<Key> keys;
    // One entry per key, in step with keys, stamped after the key delay has passed.
    std::vector<std::chrono::steady_clock::time_point> keyTimes;
    std::chrono::milliseconds keyDelay{0};
    std::vector<Selection> selections;
    int questions = 0;
    int starts = 0;
    // Every token handed out, in order; validTokens holds those not yet used, and a restoring
    // Start erases its token, so each one restores at most once.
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
using portal::Options;
using portal::replyAndRespond;

int onCreateSession(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& s = *static_cast<State*>(userdata);
    Options o;
    if (int r = platform::dbus::readVardict(m, o); r < 0) return r;
    const std::string session = portal::sessionPath(m, o);
    // A path seen again is reset to a fresh, unstarted session.
    s.sessions[session] = {};
    return replyAndRespond(m, portal::requestPath(m, o), 0, {{"session_handle", session}});
}

int onSelectDevices(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    auto& s = *static_cast<State*>(userdata);
    const char* session = nullptr;
    if (int r = sd_bus_message_read(m, "o", &session); r < 0) return r;
    Options o;
    if (int r = platform::dbus::readVardict(m, o); r < 0) return r;
    auto it = s.sessions.find(session);
    if (it == s.sessions.end() || it->second.closed)
        return sd_bus_error_set(error, kNotAllowed, "Invalid session");
    // Replaces any earlier token, with nullopt when the options carry none; a Start then looks at
    // this value.
    it->second.restoreToken = platform::dbus::vardictText(o, "restore_token");
    {
        std::lock_guard lock(s.mutex);
        // A missing "types" is logged as 0.
        s.selections.push_back({platform::dbus::vardictNumber(o, "types").value_or(0), platform::dbus::vardictNumber(o, "persist_mode"),
                                platform::dbus::vardictText(o, "restore_token")});
    }
    return replyAndRespond(m, portal::requestPath(m, o), 0, {});
}

int onStart(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    auto& s = *static_cast<State*>(userdata);
    const char* session = nullptr;
    const char* parent = nullptr;
    if (int r = sd_bus_message_read(m, "os", &session, &parent); r < 0) return r;
    Options o;
    if (int r = platform::dbus::readVardict(m, o); r < 0) return r;
    auto it = s.sessions.find(session);
    if (it == s.sessions.end() || it->second.closed)
        return sd_bus_error_set(error, kNotAllowed, "Invalid session");
    const std::string request = portal::requestPath(m, o);
    // The method reply carrying the request path goes out before any Response signal on that path.
    int r = sd_bus_reply_method_return(m, "o", request.c_str());
    if (r < 0) return r;

    std::unique_lock lock(s.mutex);
    const auto& token = it->second.restoreToken;
    // Example: a grant issues "token-1". A Start whose session carries "token-1" is allowed
    // without a question and uses the token up. A later Start carrying "token-1" is asked again
    // and counts in questions.
    const bool restored = token && s.validTokens.erase(*token) > 0;
    if (!restored) ++s.questions;
    const Answer answer = restored ? Answer::allow : s.answer;
    const std::string path = session;
    sd_bus* bus = sd_bus_message_get_bus(m);
    // path and request are captured by value because the answer may run after this message is
    // gone. The session is looked up again inside because it may have closed while the answer was
    // held. On a closed session, an allow answer sends no Response at all.
    auto respond = [&s, bus, path, request, answer] {
        Options results;
        std::unique_lock inner(s.mutex);
        if (answer == Answer::allow) {
            auto found = s.sessions.find(path);
            if (found == s.sessions.end() || found->second.closed) return;
            found->second.started = true;
            ++s.starts;
            // Tokens are numbered from the count issued so far: the first grant gives "token-1",
            // the third "token-3".
            const std::string fresh = fmt::format("token-{}", s.issued.size() + 1);
            s.issued.push_back(fresh);
            s.validTokens.insert(fresh);
            results = {{"devices", std::uint32_t{1}}, {"restore_token", fresh}};
        }
        inner.unlock();
        s.changed.notify_all();
        portal::respond(bus, request, static_cast<std::uint32_t>(answer), results);
    };
    // Only a Start that asks the question is held; a restored one is answered at once. The reply
    // has already gone out, so returning 1 just ends the call.
    if (!restored && s.hold) {
        s.held.push_back(std::move(respond));
        return 1;
    }
    // respond takes the mutex itself, so this lock must be released first.
    lock.unlock();
    respond();
    return 1;
}

int onKeysym(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    auto& s = *static_cast<State*>(userdata);
    const char* session = nullptr;
    if (int r = sd_bus_message_read(m, "o", &session); r < 0) return r;
    Options o;
    if (int r = platform::dbus::readVardict(m, o); r < 0) return r;
    std::int32_t keysym = 0;
    std::uint32_t state = 0;
    if (int r = sd_bus_message_read(m, "iu", &keysym, &state); r < 0) return r;
    auto it = s.sessions.find(session);
    // Keys are refused until an allow answer has marked the session started.
    if (it == s.sessions.end() || it->second.closed || !it->second.started)
        return sd_bus_error_set(error, kNotAllowed, "Session is not started");
    std::chrono::milliseconds delay;
    {
        std::lock_guard lock(s.mutex);
        delay = s.keyDelay;
    }
    // The sleep runs outside the lock so test-thread calls are not blocked, but it delays this
    // reply and stalls the bus thread for that time.
    std::this_thread::sleep_for(delay);
    {
        std::lock_guard lock(s.mutex);
        s.keys.push_back({session, keysym, state});
        s.keyTimes.push_back(std::chrono::steady_clock::now());
    }
    s.changed.notify_all();
    return sd_bus_reply_method_return(m, "");
}

int onProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*, sd_bus_error*) {
    // Keyboard and pointer; version 2 knows restore tokens.
    return sd_bus_message_append(reply, "u", std::string_view(property) == "version" ? 2u : 3u);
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

}  // namespace

RemoteDesktopPortal::~RemoteDesktopPortal() { stop(); }

platform::Status RemoteDesktopPortal::start(const std::string& busAddress) {
    // Starting again first stops any earlier connection.
    stop();
    auto state = std::make_shared<State>();
    auto started = state->connection.start(busAddress, [&state](sd_bus* bus) {
        int r = sd_bus_add_object_vtable(bus, nullptr, portal::kPath, "org.freedesktop.portal.RemoteDesktop",
                                         kPortalVtable, state.get());
        return r < 0 ? r : portal::addSessionObjects(bus, &state->sessionObjects);
    });
    // On failure state_ still refers to the earlier State, if any, and the new one is dropped.
    if (!started) return started;
    state_ = state;
    return platform::ok();
}

// state_ is kept, so what was recorded stays readable after stop().
void RemoteDesktopPortal::stop() {
    if (state_) state_->connection.stop();
}

// Every setter and getter dereferences state_, so each must follow a successful start().
void RemoteDesktopPortal::setAnswer(Answer answer) {
    std::lock_guard lock(state_->mutex);
    state_->answer = answer;
}

void RemoteDesktopPortal::setKeyDelay(std::chrono::milliseconds delay) {
    std::lock_guard lock(state_->mutex);
    state_->keyDelay = delay;
}

void RemoteDesktopPortal::holdQuestions(bool hold) {
    std::lock_guard lock(state_->mutex);
    state_->hold = hold;
}

void RemoteDesktopPortal::release() {
    std::vector<std::function<void()>> held;
    {
        std::lock_guard lock(state_->mutex);
        // Swapping under the lock and posting afterwards lets each respond take the mutex on the
        // bus thread without deadlock.
        held.swap(state_->held);
    }
    for (auto& respond : held) state_->connection.post(std::move(respond));
}

void RemoteDesktopPortal::closeSessions() {
    // The posted task holds its own copy of the shared pointer, so the State outlives it. Each
    // open session emits Closed once; sessions already closed are skipped.
    auto state = state_;
    state->connection.post([state] {
        for (auto& [path, session] : state->sessions) {
            if (session.closed) continue;
            session.closed = true;
            sd_bus_emit_signal(state->connection.bus(), path.c_str(), "org.freedesktop.portal.Session", "Closed",
                               "a{sv}", 0);
        }
    });
}

std::vector<RemoteDesktopPortal::Key> RemoteDesktopPortal::keys() const {
    std::lock_guard lock(state_->mutex);
    return state_->keys;
}

std::vector<std::chrono::steady_clock::time_point> RemoteDesktopPortal::keyTimes() const {
    std::lock_guard lock(state_->mutex);
    return state_->keyTimes;
}

bool RemoteDesktopPortal::waitForKeys(std::size_t count, std::chrono::milliseconds bound) const {
    std::unique_lock lock(state_->mutex);
    // Woken by onKeysym's notify and by each Start answer; returns false if fewer than count keys
    // arrived within bound.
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
