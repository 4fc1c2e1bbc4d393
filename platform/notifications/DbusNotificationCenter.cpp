/*
 * Posts desktop notifications through the freedesktop Notifications service on the session bus,
 * using sd-bus. Each *Now method opens its own connection from the stored environment and blocks;
 * the Task methods run them on the background executor and resume on the executor that awaited
 * them. Authorization is whether the service runs: a status check only asks the bus daemon, while
 * a request calls the service, which lets the bus start it. The map from request identifiers to
 * server ids, under mutex_, lasts across calls, so a reused identifier replaces the earlier
 * notification.
 */
#include <type_traits>

#include "platform/dbus/SessionBus.h"

#include "platform/notifications/NotificationCenter.h"

namespace platform {
namespace {

constexpr const char* kDomain = "Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
// 25 seconds, in the microseconds sd_bus_call takes.
constexpr std::uint64_t kCallTimeoutMicroseconds = 25'000'000;

Error busError(int code, const sd_bus_error* error, std::string_view what) {
    return dbus::busError(kDomain, code, error, what);
}

using dbus::Bus;
using dbus::meansNoServer;
using dbus::Message;
using dbus::ScopedError;

Result<Bus> connect(const Environment& env) { return dbus::connectSessionBus(env, kDomain); }

// Whether the name has an owner, without starting one.
Result<bool> hasOwner(sd_bus* bus) {
    ScopedError error;
    sd_bus_message* raw = nullptr;
    // Asked of the bus daemon, so the call never activates the notification server.
    int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", &error.error, &raw, "s", DbusNotificationCenter::kServiceName);
    // Owns the reply so it is released on every return; raw is null when the call failed.
    Message reply(raw);
    if (r < 0) return fail(busError(r, &error.error, "NameHasOwner failed"));
    int owned = 0;
    if ((r = sd_bus_message_read(raw, "b", &owned)) < 0) return fail(busError(r, nullptr, "bad NameHasOwner reply"));
    return owned != 0;
}

// Runs the blocking `call` on `background`, then resumes on the executor
// the task was awaited on.
template <class Call>
Task<std::invoke_result_t<Call&>> onBackground(Executor& background, Call call) {
    // Read before the switch, since after it the current executor is the background one.
    Executor& caller = co_await currentExecutor();
    co_await resumeOn(background);
    auto result = call();
    // The awaiting code continues on its own executor, not on a background thread.
    co_await resumeOn(caller);
    co_return result;
}

}  // namespace

DbusNotificationCenter::DbusNotificationCenter(Executor& background, Environment environment)
    : background_(background), environment_(std::move(environment)) {}

DbusNotificationCenter::~DbusNotificationCenter() = default;

// Every failure (no bus, a failed NameHasOwner) reads as notDetermined; this never answers denied.
NotificationAuthorizationStatus DbusNotificationCenter::authorizationStatusNow() {
    auto bus = connect(environment_);
    if (!bus) return NotificationAuthorizationStatus::notDetermined;
    auto owned = hasOwner(bus->get());
    return owned && *owned ? NotificationAuthorizationStatus::authorized : NotificationAuthorizationStatus::notDetermined;
}

Result<bool> DbusNotificationCenter::requestAuthorizationNow() {
    auto bus = connect(environment_);
    if (!bus) return fail(bus.error());
    // Any call to the name lets the bus start a server that is installed but
    // not running; its answer says one serves now.
    ScopedError error;
    sd_bus_message* raw = nullptr;
    sd_bus_message* call = nullptr;
    // Built as a message so the call can carry kCallTimeoutMicroseconds.
    int r = sd_bus_message_new_method_call(bus->get(), &call, kServiceName, kPath, kServiceName, "GetServerInformation");
    // Takes ownership at once, so the message is freed on every path, including a failed build.
    Message request(call);
    if (r < 0) return fail(busError(r, nullptr, "cannot ask the notification server"));
    r = sd_bus_call(bus->get(), call, kCallTimeoutMicroseconds, &error.error, &raw);
    Message reply(raw);
    // Any reply counts as a server; its contents are not read.
    if (r >= 0) return true;
    // An absent server, as meansNoServer judges the error, is the answer false rather than a
    // failure.
    if (meansNoServer(error.error)) return false;
    return fail(busError(r, &error.error, "the notification server did not answer"));
}

Result<std::uint32_t> DbusNotificationCenter::addNow(const NotificationRequest& request) {
    auto bus = connect(environment_);
    if (!bus) return fail(bus.error());
    // Zero asks the server for a new notification; a stored id asks it to replace that one.
    std::uint32_t replaces = 0;
    {
        // The lock covers only the lookup, not the blocking bus call.
        std::lock_guard lock(mutex_);
        if (auto it = serverIds_.find(request.identifier); it != serverIds_.end()) replaces = it->second;
    }
    sd_bus_message* call = nullptr;
    int r = sd_bus_message_new_method_call(bus->get(), &call, kServiceName, kPath, kServiceName, "Notify");
    Message notify(call);
    // App name, replaced id, an empty icon, summary, body and an empty action list.
    if (r >= 0)
        r = sd_bus_message_append(call, "susssas", kApplicationName, replaces, "", request.content.title.c_str(),
                                  request.content.body.c_str(), 0);
    // The default sound is the server's own (no hint); without a sound the
    // server is asked to stay silent.
    if (r >= 0 && request.content.defaultSound)
        r = sd_bus_message_append(call, "a{sv}i", 0, -1);
    else if (r >= 0)
        r = sd_bus_message_append(call, "a{sv}i", 1, "suppress-sound", "b", 1, -1);
    // Each append runs only while r is non-negative, so this one check covers all of them.
    if (r < 0) return fail(busError(r, nullptr, "cannot build the notification"));
    ScopedError error;
    sd_bus_message* raw = nullptr;
    r = sd_bus_call(bus->get(), call, kCallTimeoutMicroseconds, &error.error, &raw);
    Message reply(raw);
    if (r < 0) return fail(busError(r, &error.error, "Notify failed"));
    std::uint32_t id = 0;
    if ((r = sd_bus_message_read(raw, "u", &id)) < 0) return fail(busError(r, nullptr, "bad Notify reply"));
    std::lock_guard lock(mutex_);
    // Stored only after the server answered, overwriting any earlier id, so the next add with this
    // identifier replaces this notification.
    serverIds_[request.identifier] = id;
    return id;
}

Task<NotificationAuthorizationStatus> DbusNotificationCenter::authorizationStatus() {
    // Captures this: the center must outlive the task.
    return onBackground(background_, [this] { return authorizationStatusNow(); });
}

Task<Result<bool>> DbusNotificationCenter::requestAuthorization() {
    return onBackground(background_, [this] { return requestAuthorizationNow(); });
}

Task<Status> DbusNotificationCenter::add(NotificationRequest request) {
    // The request is moved into the lambda, so the task keeps its own copy after the caller's
    // request is gone.
    return onBackground(background_, [this, request = std::move(request)]() -> Status {
        auto id = addNow(request);
        // The server's id only matters for the map, which addNow has already updated.
        if (!id) return fail(id.error());
        return ok();
    });
}

}  // namespace platform
