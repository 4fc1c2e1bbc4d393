/*
 * Implements the session-bus helpers on sd-bus: connecting to the user's bus, turning bus and
 * errno failures into Error values, reading a{sv} dictionaries, and asking the desktop portal and
 * its backing services what they serve. Raw sd-bus pointers are wrapped in Bus or Message right
 * after they are made, so every return path unrefs them. PortalServiceWatch joins these pieces.
 * watchRunning finds backing services through portalServices and subscribes to each name's
 * NameOwnerChanged signal. onOwnerChanged keeps each name's owned flag current and forwards the
 * change to the handler, and clear drops the match slots.
 */
#include "platform/dbus/SessionBus.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace platform::dbus {

// sd-bus reports failures as negative errno values, so the code is negated for strerror and either
// sign works. The bus error's message and name win when set. Example: -ENOENT with no bus error
// gives name "errno" and "what: No such file or directory".
Error busError(std::string_view domain, int code, const sd_bus_error* error, std::string_view what) {
    std::string detail = error && error->message ? error->message : std::strerror(code < 0 ? -code : code);
    std::string name = error && error->name ? error->name : "errno";
    return Error::make(std::string(domain), 1, name, std::string(what) + ": " + detail);
}

bool meansNoServer(const sd_bus_error& error) {
    if (!error.name) return false;
    const std::string_view name = error.name;
    // Any Spawn.* error counts, since it means starting a service failed. No reply and timeout
    // count too.
    return name == SD_BUS_ERROR_SERVICE_UNKNOWN || name == SD_BUS_ERROR_NAME_HAS_NO_OWNER ||
           name.starts_with("org.freedesktop.DBus.Error.Spawn.") || name == SD_BUS_ERROR_NO_REPLY ||
           name == SD_BUS_ERROR_TIMEOUT;
}

Result<Bus> connectSessionBus(const Environment& env, std::string_view domain) {
    // The environment variable wins. Otherwise the runtime folder's "bus" socket is used when it
    // exists, and the error_code overload turns a filesystem error into "absent".
    std::string address = env.value("DBUS_SESSION_BUS_ADDRESS");
    if (address.empty()) {
        const std::string runtime = env.value("XDG_RUNTIME_DIR");
        std::error_code ec;
        if (!runtime.empty() && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec))
            address = "unix:path=" + runtime + "/bus";
    }
    if (address.empty())
        return fail(Error::make(std::string(domain), 2, "noSessionBus",
                                "no session bus (DBUS_SESSION_BUS_ADDRESS is not set)"));
    sd_bus* raw = nullptr;
    int r = sd_bus_new(&raw);
    if (r < 0) return fail(busError(domain, r, nullptr, "cannot create a bus connection"));
    // Owned before setup, so a failure in the next steps releases the connection through
    // BusDeleter.
    Bus bus(raw);
    // Each assignment runs only if the earlier steps succeeded, so r holds the code of the first
    // step that failed.
    if ((r = sd_bus_set_address(raw, address.c_str())) < 0 || (r = sd_bus_set_bus_client(raw, 1)) < 0 ||
        (r = sd_bus_start(raw)) < 0)
        return fail(busError(domain, r, nullptr, "cannot connect to the session bus"));
    return bus;
}

// Returns the first negative code, or the result of leaving the array. The loop ends when entering
// an entry returns 0 at the array's end, or a negative code that is checked after it. A repeated
// key overwrites the earlier value, and a null key is stored as "".
int readVardict(sd_bus_message* m, Vardict& out) {
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    if (r < 0) return r;
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* key = nullptr;
        if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
        char type = 0;
        const char* contents = nullptr;
        if ((r = sd_bus_message_peek_type(m, &type, &contents)) < 0) return r;
        const std::string_view c = contents ? contents : "";
        if (c == "s" || c == "o") {
            const char* text = nullptr;
            // Reading with the variant's own signature lets strings and object paths share one
            // char pointer.
            if ((r = sd_bus_message_read(m, "v", contents, &text)) < 0) return r;
            out[key ? key : ""] = std::string(text ? text : "");
        } else if (c == "u") {
            std::uint32_t number = 0;
            if ((r = sd_bus_message_read(m, "v", "u", &number)) < 0) return r;
            out[key ? key : ""] = number;
        } else if ((r = sd_bus_message_skip(m, "v")) < 0) {
            return r;
        }
        if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

// nullopt both when the key is absent and when it holds a number.
std::optional<std::string> vardictText(const Vardict& dict, const char* key) {
    auto it = dict.find(key);
    if (it == dict.end() || !std::holds_alternative<std::string>(it->second)) return std::nullopt;
    return std::get<std::string>(it->second);
}

std::optional<std::uint32_t> vardictNumber(const Vardict& dict, const char* key) {
    auto it = dict.find(key);
    if (it == dict.end() || !std::holds_alternative<std::uint32_t>(it->second)) return std::nullopt;
    return std::get<std::uint32_t>(it->second);
}

// Example: ":1.42" becomes "1_42".
std::string portalSenderPart(std::string_view uniqueName) {
    if (!uniqueName.empty() && uniqueName.front() == ':') uniqueName.remove_prefix(1);
    std::string part(uniqueName);
    std::replace(part.begin(), part.end(), '.', '_');
    return part;
}

PortalOffer askPortal(sd_bus* bus, const char* interface, std::uint64_t timeoutUsec) {
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(bus, &raw, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties",
                                           "Get");
    Message call(raw);
    // Each step runs only if the previous one succeeded, so r keeps the first failure and the
    // reply stays null after a failure.
    if (r >= 0) r = sd_bus_message_append(raw, "ss", interface, "version");
    ScopedError error;
    sd_bus_message* rawReply = nullptr;
    if (r >= 0) r = sd_bus_call(bus, raw, timeoutUsec, &error.error, &rawReply);
    Message reply(rawReply);
    PortalOffer offer;
    if (r >= 0 && sd_bus_message_read(reply.get(), "v", "u", &offer.version) >= 0) {
        offer.answer = PortalOffer::Answer::served;
        return offer;
    }
    // When the call succeeded but the reply held no u variant, -EBADMSG stands in as the code.
    offer.detail = busError("dbus", r < 0 ? r : -EBADMSG, &error.error, interface).description;
    // A timeout, from the return code or the error's name, means silent. Any other failure means
    // absent.
    const bool timedOut = r == -ETIMEDOUT || sd_bus_error_has_name(&error.error, SD_BUS_ERROR_NO_REPLY) ||
                          sd_bus_error_has_name(&error.error, SD_BUS_ERROR_TIMEOUT);
    offer.answer = timedOut ? PortalOffer::Answer::silent : PortalOffer::Answer::absent;
    return offer;
}

std::string nameOwner(sd_bus* bus, const char* name) {
    sd_bus_message* reply = nullptr;
    const char* owner = nullptr;
    // Any failure gives an empty string, including the bus's error for a name with no owner.
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetNameOwner", nullptr, &reply, "s", name) < 0)
        return {};
    Message owned(reply);
    if (sd_bus_message_read(reply, "s", &owner) < 0 || !owner) return {};
    // The std::string is built before `owned` unrefs the reply that holds the text.
    return owner;
}

int watchNameOwner(sd_bus* bus, sd_bus_slot** slot, const char* name, sd_bus_message_handler_t handler,
                   void* userdata) {
    // arg0 limits the match to this name, so the handler hears only its owner changes. The slot
    // comes back through `slot`, and the caller must unref it.
    const std::string rule = std::string("type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                                         "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='") +
                             name + "'";
    return sd_bus_add_match(bus, slot, rule.c_str(), handler, userdata);
}

std::vector<std::string> portalServices(sd_bus* bus, const char* implInterface, std::uint64_t timeoutUsec) {
    sd_bus_message* rawNames = nullptr;
    // If ListNames fails, the result is empty.
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                           nullptr, &rawNames, "") < 0)
        return {};
    Message names(rawNames);
    std::vector<std::string> candidates;
    if (sd_bus_message_enter_container(rawNames, SD_BUS_TYPE_ARRAY, "s") < 0) return {};
    const char* name = nullptr;
    // read_basic returns 0 at the end of the array.
    while (sd_bus_message_read_basic(rawNames, SD_BUS_TYPE_STRING, &name) > 0)
        if (name && std::string_view(name).starts_with("org.freedesktop.impl.portal.")) candidates.emplace_back(name);

    // The closing quote keeps an interface whose name merely starts with implInterface from
    // matching.
    const std::string declared = std::string("<interface name=\"") + implInterface + "\"";
    std::vector<std::string> serving;
    for (const auto& candidate : candidates) {
        sd_bus_message* raw = nullptr;
        int r = sd_bus_message_new_method_call(bus, &raw, candidate.c_str(), kPortalPath,
                                               "org.freedesktop.DBus.Introspectable", "Introspect");
        Message call(raw);
        sd_bus_message* rawReply = nullptr;
        // A candidate that fails or times out is skipped, and the rest are still asked.
        if (r >= 0) r = sd_bus_call(bus, raw, timeoutUsec, nullptr, &rawReply);
        Message reply(rawReply);
        const char* xml = nullptr;
        if (r >= 0 && sd_bus_message_read(rawReply, "s", &xml) >= 0 && xml &&
            std::string_view(xml).find(declared) != std::string_view::npos)
            serving.push_back(candidate);
    }
    return serving;
}

PortalServiceWatch::PortalServiceWatch(const char* implInterface, Handler handler)
    : interface_(implInterface), handler_(std::move(handler)) {}

PortalServiceWatch::~PortalServiceWatch() { clear(); }

void PortalServiceWatch::watchRunning(sd_bus* bus, std::uint64_t timeoutUsec) {
    for (const auto& name : portalServices(bus, interface_.c_str(), timeoutUsec)) {
        // An already-watched name is marked owned again rather than subscribed twice.
        auto known = watched_.find(name);
        if (known != watched_.end()) {
            known->second.owned = true;
            continue;
        }
        Watched w;
        // `this` is the userdata, so the watch must outlive its slots; clear and the destructor
        // unref them. If the match cannot be added, the name stays unwatched and a later call
        // tries again.
        if (watchNameOwner(bus, &w.slot, name.c_str(), &PortalServiceWatch::onOwnerChanged, this) >= 0)
            watched_.emplace(name, w);
    }
}

bool PortalServiceWatch::anyGone() const {
    // With nothing watched, the result is false.
    for (const auto& [name, w] : watched_)
        if (!w.owned) return true;
    return false;
}

void PortalServiceWatch::clear() {
    // Unreffing a slot removes its match from the bus.
    for (auto& [name, w] : watched_) sd_bus_slot_unref(w.slot);
    watched_.clear();
}

int PortalServiceWatch::onOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<PortalServiceWatch*>(userdata);
    const char *name = nullptr, *from = nullptr, *to = nullptr;
    // Malformed signals are ignored. Returning 0 lets other handlers still see the message.
    if (sd_bus_message_read(m, "sss", &name, &from, &to) < 0 || !name || !from || !to) return 0;
    // An empty new owner marks the name gone. A handover with both owners non-empty gives left and
    // arrived both true.
    if (auto it = self->watched_.find(name); it != self->watched_.end()) it->second.owned = *to != 0;
    if (self->handler_) self->handler_(*from != 0, *to != 0);
    return 0;
}

}  // namespace platform::dbus
