/*
 * Emulates the GlobalShortcuts portal on a portal::Connection, whose bus thread runs every handler
 * here. start installs a filter that counts method calls, the portal vtable at portal::kPath, and
 * session objects whose close callback marks a path closed. CreateSession follows the scripted
 * Service: it fails the call, responds with code 2, holds the call, or makes a session and
 * remembers it as the last one. BindShortcuts needs an open session, records the shortcuts and
 * sends them in the Response. Fields under the mutex are shared with the test's thread and
 * signalled through changed; sessions and held are touched only on the bus thread.
 */
#include "platform/testsupport/GlobalShortcutsPortal.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "platform/testsupport/PortalConnection.h"

namespace testsupport {

namespace {
constexpr const char* kInterface = "org.freedesktop.portal.GlobalShortcuts";
}  // namespace

// Session path -> the ids of the shortcuts it binds.
struct GlobalShortcutsPortal::BackEnd::Sessions {
    // Guards the map and the counter. It is mutable so that holds can lock it while const, and
    // keysLetGo reads it from the outside.
    mutable std::mutex mutex;
    std::map<std::string, std::set<std::string>> sessions;
    int keysLetGo = 0;

    bool holds(const std::string& session) const {
        std::lock_guard lock(mutex);
        return sessions.contains(session);
    }
    // operator[] adds an empty set for a new name and leaves an existing session's ids alone;
    // bind, by contrast, replaces them.
    void open(const std::string& session) {
        std::lock_guard lock(mutex);
        sessions[session];
    }
    void bind(const std::string& session, std::set<std::string> ids) {
        std::lock_guard lock(mutex);
        sessions[session] = std::move(ids);
    }
    void close(const std::string& session) {
        std::lock_guard lock(mutex);
        auto it = sessions.find(session);
        if (it == sessions.end()) return;
        // The ids are moved out and the session erased before the check, so only other sessions
        // count. For example, with A {x, y} and B {y}, closing A raises keysLetGo by 1, for x.
        // Closing an unknown name changes nothing.
        const std::set<std::string> ids = std::move(it->second);
        sessions.erase(it);
        for (const auto& id : ids) {
            const bool heldElsewhere = std::any_of(sessions.begin(), sessions.end(),
                                                   [&](const auto& other) { return other.second.contains(id); });
            if (!heldElsewhere) ++keysLetGo;
        }
    }
};

// Every BackEnd has its Sessions from construction, so all portals started on it share one map.
GlobalShortcutsPortal::BackEnd::BackEnd() : sessions_(std::make_shared<Sessions>()) {}

int GlobalShortcutsPortal::BackEnd::keysLetGo() const {
    std::lock_guard lock(sessions_->mutex);
    return sessions_->keysLetGo;
}

struct GlobalShortcutsPortal::State {
    portal::Connection connection;
    // The two callbacks say whether a path is one of this portal's sessions and mark it closed.
    // They touch sessions without the mutex, because they run on the bus thread.
    portal::SessionObjects sessionObjects{[this](const std::string& path) { return sessions.contains(path); },
                                          [this](const std::string& path) {
                                              sessions[path] = false;
                                              if (backEnd) backEnd->close(path);
                                          }};
    std::shared_ptr<BackEnd::Sessions> backEnd;  // none: the portal's sessions are all there is

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    // Written by setService on the test's thread and read by CreateSession on the bus thread, so
    // it is kept under the mutex.
    Service service = Service::serving;
    int sessionRequests = 0;
    int calls = 0;
    std::vector<Shortcut> bound;
    bool hasBound = false;
    std::string lastSession;
    // A closed session stays in the map as false, so BindShortcuts rejects it just as it rejects
    // an unknown path.
    std::map<std::string, bool> sessions;  // path -> open; the bus thread's own
    struct Held {
        sd_bus_message* call;
        std::string request, session;
    };
    // Each held call carries its own message reference; the destructor drops the references of
    // calls that were never answered.
    std::vector<Held> held;  // session calls not answered yet; the bus thread's own

    ~State() {
        for (const auto& h : held) sd_bus_message_unref(h.call);
    }
};

namespace {

using State = GlobalShortcutsPortal::State;
using Shortcut = GlobalShortcutsPortal::Shortcut;
using Service = GlobalShortcutsPortal::Service;

// The filter sees every incoming message but counts only method calls. Returning 0 lets the
// message go on to the vtable's handlers.
int countCalls(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& s = *static_cast<State*>(userdata);
    if (sd_bus_message_is_method_call(m, nullptr, nullptr) > 0) {
        std::lock_guard lock(s.mutex);
        ++s.calls;
    }
    return 0;
}

// A session made for the call `m`: its reply, then the request's Response.
int answerSession(State& s, sd_bus_message* m, const std::string& request, const std::string& session) {
    // A path marked open here is what BindShortcuts later accepts.
    s.sessions[session] = true;
    {
        std::lock_guard lock(s.mutex);
        s.lastSession = session;
    }
    // The Response carries the session path as session_handle, with code 0.
    return portal::replyAndRespond(m, request, 0, {{"session_handle", session}});
}

int onCreateSession(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    auto& s = *static_cast<State*>(userdata);
    portal::Options o;
    if (int r = platform::dbus::readVardict(m, o); r < 0) return r;
    Service service;
    {
        std::lock_guard lock(s.mutex);
        // The counter rises before any refusal, so refused and failed calls are counted too.
        ++s.sessionRequests;
        service = s.service;
    }
    s.changed.notify_all();
    // failing errors the method call itself, so no Request path or Response comes into being.
    if (service == Service::failing)
        return sd_bus_error_set(error, "org.freedesktop.DBus.Error.ServiceUnknown",
                                "The name org.freedesktop.impl.portal.desktop.test was not provided by any .service files");
    const std::string request = portal::requestPath(m, o);
    // Code 2 means "other error". No session is made, and the back end is not touched.
    if (service == Service::refusing) return portal::replyAndRespond(m, request, 2, {});
    const std::string session = portal::sessionPath(m, o);
    if (s.backEnd) {
        // The back end, not this portal's own map, decides here: a name that an earlier portal
        // left open on a shared BackEnd is refused.
        if (s.backEnd->holds(session)) {
            // The service refuses a second session of that name; the portal
            // closes the session of that name there after the refusal.
            int r = portal::replyAndRespond(m, request, 2, {});
            s.backEnd->close(session);
            return r;
        }
        // The back end holds the session from here on, even while an answeringLate call is still
        // unanswered.
        s.backEnd->open(session);
    }
    if (service == Service::answeringLate) {
        // Unanswered for now: the caller waits for the call's reply.
        s.held.push_back({sd_bus_message_ref(m), request, session});
        // Returning 1 without a reply leaves the caller waiting. The reference taken above keeps
        // the message for answerHeldCalls.
        return 1;
    }
    return answerSession(s, m, request, session);
}

// Reads the array of (id, options) records; a missing description or preferred_trigger becomes an
// empty string.
int readShortcuts(sd_bus_message* m, std::vector<Shortcut>& out) {
    int r = sd_bus_message_enter_container(m, 'a', "(sa{sv})");
    if (r < 0) return r;
    while ((r = sd_bus_message_enter_container(m, 'r', "sa{sv}")) > 0) {
        const char* id = nullptr;
        if ((r = sd_bus_message_read(m, "s", &id)) < 0) return r;
        portal::Options o;
        if ((r = platform::dbus::readVardict(m, o)) < 0) return r;
        out.push_back({id ? id : "", platform::dbus::vardictText(o, "description").value_or(""),
                       platform::dbus::vardictText(o, "preferred_trigger").value_or("")});
        if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

// The Response's "shortcuts": each with its trigger, the preferred one as given.
int appendBound(sd_bus_message* m, const std::vector<Shortcut>& shortcuts) {
    int r = sd_bus_message_open_container(m, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append(m, "s", "shortcuts");
    if (r >= 0) r = sd_bus_message_open_container(m, 'v', "a(sa{sv})");
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(sa{sv})");
    for (const auto& shortcut : shortcuts) {
        if (r >= 0) r = sd_bus_message_open_container(m, 'r', "sa{sv}");
        if (r >= 0) r = sd_bus_message_append(m, "s", shortcut.id.c_str());
        if (r >= 0)
            r = sd_bus_message_append(m, "a{sv}", 2, "description", "s", shortcut.description.c_str(),
                                      "trigger_description", "s", shortcut.preferredTrigger.c_str());
        if (r >= 0) r = sd_bus_message_close_container(m);
    }
    // Closes the array, the variant and the dict entry, in that order.
    for (int i = 0; i < 3 && r >= 0; ++i) r = sd_bus_message_close_container(m);
    return r;
}

int onBindShortcuts(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    auto& s = *static_cast<State*>(userdata);
    const char* session = nullptr;
    // The arguments are read in signature order: session, shortcuts, parent window, options; the
    // options supply the request path.
    if (int r = sd_bus_message_read(m, "o", &session); r < 0) return r;
    std::vector<Shortcut> shortcuts;
    if (int r = readShortcuts(m, shortcuts); r < 0) return r;
    const char* parent = nullptr;
    if (int r = sd_bus_message_read(m, "s", &parent); r < 0) return r;
    portal::Options o;
    if (int r = platform::dbus::readVardict(m, o); r < 0) return r;
    auto it = s.sessions.find(session);
    // Unknown and closed sessions both get the not-allowed error, and nothing is recorded for
    // them.
    if (it == s.sessions.end() || !it->second) return sd_bus_error_set(error, portal::kNotAllowed, "Invalid session");
    if (s.backEnd) {
        std::set<std::string> ids;
        for (const auto& shortcut : shortcuts) ids.insert(shortcut.id);
        // The back end's ids for this session are replaced by this call's set, which is what close
        // later checks for keys let go.
        s.backEnd->bind(session, std::move(ids));
    }
    {
        std::lock_guard lock(s.mutex);
        // Each call replaces what an earlier call bound; hasBound stays set, which waitForBound
        // waits for.
        s.bound = shortcuts;
        s.hasBound = true;
    }
    s.changed.notify_all();
    return portal::replyAndRespond(m, portal::requestPath(m, o), 0, {},
                                   [&shortcuts](sd_bus_message* signal) { return appendBound(signal, shortcuts); });
}

int onProperty(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    // The version property always reads 1.
    return sd_bus_message_append(reply, "u", 1u);
}

const sd_bus_vtable kPortalVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("CreateSession", "a{sv}", "o", onCreateSession, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("BindShortcuts", "oa(sa{sv})sa{sv}", "o", onBindShortcuts, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("version", "u", onProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_SIGNAL("Activated", "osta{sv}", 0),
    SD_BUS_SIGNAL("Deactivated", "osta{sv}", 0),
    SD_BUS_VTABLE_END,
};

// Posts the emission to the bus thread, and the captured shared_ptr keeps the State alive until it
// runs. Nothing is sent before any session has been answered, since lastSession is then empty. The
// timestamp is 0 and the options are empty.
void activation(const std::shared_ptr<State>& state, const std::string& id, const char* member) {
    state->connection.post([state, id, member] {
        std::string session;
        {
            std::lock_guard lock(state->mutex);
            session = state->lastSession;
        }
        if (session.empty()) return;
        sd_bus_emit_signal(state->connection.bus(), portal::kPath, kInterface, member, "osta{sv}", session.c_str(),
                           id.c_str(), std::uint64_t{0}, 0);
    });
}

}  // namespace

GlobalShortcutsPortal::~GlobalShortcutsPortal() { stop(); }

platform::Status GlobalShortcutsPortal::start(const std::string& busAddress, Service service) {
    // Without a BackEnd, backEnd stays null, and only the portal's own sessions decide.
    return start(busAddress, service, std::shared_ptr<BackEnd::Sessions>());
}

platform::Status GlobalShortcutsPortal::start(const std::string& busAddress, Service service,
                                              const BackEnd& backEnd) {
    return start(busAddress, service, backEnd.sessions_);
}

platform::Status GlobalShortcutsPortal::start(const std::string& busAddress, Service service,
                                              std::shared_ptr<BackEnd::Sessions> backEnd) {
    // Any earlier run is stopped before a new State is built.
    stop();
    auto state = std::make_shared<State>();
    state->service = service;
    state->backEnd = std::move(backEnd);
    // The setup callback captures the local shared_ptr by reference and registers raw State
    // pointers as userdata for the filter, the vtable and the session objects.
    auto started = state->connection.start(busAddress, [&state](sd_bus* bus) {
        int r = sd_bus_add_filter(bus, nullptr, countCalls, state.get());
        if (r >= 0)
            r = sd_bus_add_object_vtable(bus, nullptr, portal::kPath, kInterface, kPortalVtable, state.get());
        return r < 0 ? r : portal::addSessionObjects(bus, &state->sessionObjects);
    });
    // On failure, state_ keeps the earlier, stopped State.
    if (!started) return started;
    state_ = state;
    return platform::ok();
}

void GlobalShortcutsPortal::stop() {
    // state_ is kept, so counts and the bound shortcuts can still be read after stop. setService
    // and the readers below dereference state_ unchecked, so they require an earlier successful
    // start.
    if (state_) state_->connection.stop();
}

void GlobalShortcutsPortal::setService(Service service) {
    std::lock_guard lock(state_->mutex);
    state_->service = service;
}

void GlobalShortcutsPortal::answerHeldCalls() {
    // Serving is set first, so calls arriving from now on are answered at once. The held list
    // itself is swapped out and answered on the bus thread, which owns it.
    setService(Service::serving);
    state_->connection.post([state = state_] {
        for (const auto& h : std::exchange(state->held, {})) {
            answerSession(*state, h.call, h.request, h.session);
            // Drops the reference taken when the call was held.
            sd_bus_message_unref(h.call);
        }
    });
}

int GlobalShortcutsPortal::sessionRequests() const {
    std::lock_guard lock(state_->mutex);
    return state_->sessionRequests;
}

bool GlobalShortcutsPortal::waitForSessionRequests(int count, std::chrono::milliseconds bound) const {
    std::unique_lock lock(state_->mutex);
    // Returns whether the count was reached within the bound.
    return state_->changed.wait_for(lock, bound, [&] { return state_->sessionRequests >= count; });
}

std::vector<GlobalShortcutsPortal::Shortcut> GlobalShortcutsPortal::bound() const {
    std::lock_guard lock(state_->mutex);
    return state_->bound;
}

bool GlobalShortcutsPortal::waitForBound(std::chrono::milliseconds bound) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, bound, [&] { return state_->hasBound; });
}

int GlobalShortcutsPortal::calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
}

void GlobalShortcutsPortal::press(const std::string& id) { activation(state_, id, "Activated"); }

void GlobalShortcutsPortal::release(const std::string& id) { activation(state_, id, "Deactivated"); }

}  // namespace testsupport
