/*
 * Implements the test portals' shared D-Bus plumbing on sd-bus. It builds request and session
 * object paths from the caller's unique name and its tokens, serves Close-answering session
 * objects through a fallback vtable, and sends Response signals. Connection owns a service name
 * and serves it on a thread of its own. A portal method usually calls replyAndRespond, which
 * returns the request path before it emits Response on that path. Connection::start must succeed
 * before bus() or post() are of use, and stop() joins the serving thread before the bus is closed.
 */
#include "platform/testsupport/PortalConnection.h"

#include <fmt/format.h>

#include "platform/dbus/SessionBus.h"

namespace testsupport::portal {

namespace {
constexpr const char* kDomain = "TestPortal";
constexpr const char* kSessionPrefix = "/org/freedesktop/portal/desktop/session";
}

// A message without a sender still yields a path segment, spelled from "unknown".
std::string senderPart(sd_bus_message* m) {
    const char* sender = sd_bus_message_get_sender(m);
    return platform::dbus::portalSenderPart(sender ? sender : "unknown");
}

// With no handle_token in the options, "t" is used, so two token-less calls from one sender get
// the same path. For example, token "abc" gives <kPath>/request/<sender part>/abc.
std::string requestPath(sd_bus_message* m, const Options& options) {
    return fmt::format("{}/request/{}/{}", kPath, senderPart(m),
                       platform::dbus::vardictText(options, "handle_token").value_or("t"));
}

// Same scheme below the sessions' prefix, with "s" when session_handle_token is absent.
std::string sessionPath(sd_bus_message* m, const Options& options) {
    return fmt::format("{}/{}/{}", kSessionPrefix, senderPart(m),
                       platform::dbus::vardictText(options, "session_handle_token").value_or("s"));
}

namespace {

// The closedByClient callback is optional; Close is answered with an empty reply either way.
int onSessionClose(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& objects = *static_cast<SessionObjects*>(userdata);
    if (objects.closedByClient) objects.closedByClient(sd_bus_message_get_path(m));
    return sd_bus_reply_method_return(m, "");
}

const sd_bus_vtable kSessionVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Close", "", "", onSessionClose, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// sd-bus asks this for every path below kSessionPrefix. Returning 0 makes the object unknown to
// the caller, while returning 1 hands the SessionObjects on to onSessionClose as userdata. With no
// exists callback, no session is ever found.
int findSession(sd_bus*, const char* path, const char*, void* userdata, void** found, sd_bus_error*) {
    auto& objects = *static_cast<SessionObjects*>(userdata);
    if (!objects.exists || !objects.exists(path)) return 0;
    *found = userdata;
    return 1;
}

}  // namespace

// A null slot makes the vtable floating, tied to the bus connection's lifetime.
int addSessionObjects(sd_bus* bus, SessionObjects* objects) {
    return sd_bus_add_fallback_vtable(bus, nullptr, kSessionPrefix, "org.freedesktop.portal.Session", kSessionVtable,
                                      findSession, objects);
}

int respond(sd_bus* bus, const std::string& request, std::uint32_t code, const Options& results,
            const std::function<int(sd_bus_message*)>& more) {
    // Signal body: u code, then a{sv}. Each Options value goes out as an "s" or a "u" variant,
    // depending on which alternative it holds.
    sd_bus_message* signal = nullptr;
    int r = sd_bus_message_new_signal(bus, &signal, request.c_str(), "org.freedesktop.portal.Request", "Response");
    if (r < 0) return r;
    platform::dbus::Message owned(signal);
    if ((r = sd_bus_message_append(signal, "u", code)) < 0) return r;
    if ((r = sd_bus_message_open_container(signal, 'a', "{sv}")) < 0) return r;
    for (const auto& [key, value] : results) {
        r = std::holds_alternative<std::string>(value)
                ? sd_bus_message_append(signal, "{sv}", key.c_str(), "s", std::get<std::string>(value).c_str())
                : sd_bus_message_append(signal, "{sv}", key.c_str(), "u", std::get<std::uint32_t>(value));
        if (r < 0) return r;
    }
    // `more` runs while the array is still open, so it can add entries of other variant types. A
    // negative return from it aborts the send.
    if (more && (r = more(signal)) < 0) return r;
    if ((r = sd_bus_message_close_container(signal)) < 0) return r;
    return sd_bus_send(bus, signal, nullptr);
}

int replyAndRespond(sd_bus_message* m, const std::string& request, std::uint32_t code, const Options& results,
                    const std::function<int(sd_bus_message*)>& more) {
    // The method reply goes out first, so the caller learns the request path before the Response
    // on it can arrive.
    if (int r = sd_bus_reply_method_return(m, "o", request.c_str()); r < 0) return r;
    return respond(sd_bus_message_get_bus(m), request, code, results, more);
}

Connection::~Connection() { stop(); }

platform::Status Connection::start(const std::string& busAddress, const std::function<int(sd_bus*)>& setup,
                                   const char* name) {
    // Calling start again replaces any connection already being served.
    stop();
    // The environment passed here holds only the given bus address.
    auto connected = platform::dbus::connectSessionBus(
        platform::Environment().with("DBUS_SESSION_BUS_ADDRESS", busAddress), kDomain);
    if (!connected) return platform::fail(connected.error());
    int r = setup(connected->get());
    // The name is taken after setup, so no call reaches it before its objects exist. Flags 0 mean
    // no queueing and no replacing of a current owner.
    if (r >= 0) r = sd_bus_request_name(connected->get(), name, 0);
    if (r < 0)
        return platform::fail(platform::dbus::busError(kDomain, r, nullptr, std::string("cannot serve ") + name));
    bus_ = connected->release();
    // Reset before the thread starts; otherwise a previous stop() would make serve() return at
    // once.
    stopping_ = false;
    thread_ = std::thread([this] { serve(); });
    return platform::ok();
}

void Connection::stop() {
    if (!thread_.joinable()) return;
    // serve() checks this at least every 20 ms, so the join returns within about one wait.
    stopping_ = true;
    thread_.join();
    std::lock_guard lock(mutex_);
    // Jobs not yet run are dropped, not executed.
    jobs_.clear();
    sd_bus_flush_close_unref(bus_);
    bus_ = nullptr;
}

void Connection::post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
}

void Connection::serve() {
    while (!stopping_) {
        std::deque<std::function<void()>> jobs;
        {
            std::lock_guard lock(mutex_);
            jobs.swap(jobs_);
        }
        // Jobs run outside the lock, so a job may post more; those run on the next round.
        for (auto& job : jobs) job();
        // A positive result means a message was handled and more may be queued, so the loop
        // continues without waiting; 0 means idle.
        int r = sd_bus_process(bus_, nullptr);
        if (r < 0) break;
        if (r > 0) continue;
        // Wakes at least every 20 ms for the test's jobs and stop().
        if (sd_bus_wait(bus_, 20'000) < 0) break;
    }
}

}  // namespace testsupport::portal
