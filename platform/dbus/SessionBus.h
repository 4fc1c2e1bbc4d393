#pragma once

// The few sd-bus pieces the services that talk to the desktop's session bus
// share: owning handles, a fresh client connection to the bus an
// environment names, and errors in the layer's `Error` form.

#include <systemd/sd-bus.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/runtime/Environment.h"
#include "platform/runtime/Error.h"

namespace platform::dbus {

struct BusDeleter {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;

struct MessageDeleter {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageDeleter>;

struct ScopedError {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ~ScopedError() { sd_bus_error_free(&error); }
};

// `what` and the bus's (or errno's) reason, in `domain` with code 1.
Error busError(std::string_view domain, int code, const sd_bus_error* error, std::string_view what);

// Errors that mean nobody serves the name (none is running, or starting one failed).
bool meansNoServer(const sd_bus_error& error);

// A fresh connection to the session bus of `env` (DBUS_SESSION_BUS_ADDRESS,
// else the runtime folder's "bus"); nothing is kept open between calls.
Result<Bus> connectSessionBus(const Environment& env, std::string_view domain);

// An a{sv} of strings (object paths read as strings) and 32-bit unsigned
// numbers, as the portals' options and results are; values of other types
// are skipped.
using Vardict = std::map<std::string, std::variant<std::string, std::uint32_t>>;
int readVardict(sd_bus_message* m, Vardict& out);
std::optional<std::string> vardictText(const Vardict& dict, const char* key);
std::optional<std::uint32_t> vardictNumber(const Vardict& dict, const char* key);

// The desktop's portals: one name and object, an interface per portal.
inline constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

// A bus unique name as the portal spells it in its request and session
// paths: without the leading ':', each '.' as '_'.
std::string portalSenderPart(std::string_view uniqueName);

// What the portal said when asked whether it serves one of its interfaces.
struct PortalOffer {
    enum class Answer {
        served,  // the interface is there (`version` says which)
        absent,  // no portal runs or can be started, or it lacks the interface
        silent,  // no answer in time: a portal that is still starting, or hangs
    };
    Answer answer = Answer::absent;
    std::uint32_t version = 0;
    std::string detail;  // absent, silent: what the bus said
};

// Asks the portal for the version of `interface`, waiting at most
// `timeoutUsec`. Asking starts the portal where the bus can start it.
PortalOffer askPortal(sd_bus* bus, const char* interface, std::uint64_t timeoutUsec);

// The running desktop services behind the portal (the names under
// "org.freedesktop.impl.portal.") that serve `implInterface`
// ("org.freedesktop.impl.portal.GlobalShortcuts"), each asked at most
// `timeoutUsec`. The portal forwards its calls to them, but does not notice
// when one dies: what it served then ends silently.
std::vector<std::string> portalServices(sd_bus* bus, const char* implInterface, std::uint64_t timeoutUsec);

// The unique name that owns `name` now; empty when nobody does. Starts nothing.
std::string nameOwner(sd_bus* bus, const char* name);

// Calls `handler` with each NameOwnerChanged signal of `name` (its
// arguments: the name, the old owner, the new owner; empty for none).
int watchNameOwner(sd_bus* bus, sd_bus_slot** slot, const char* name, sd_bus_message_handler_t handler,
                   void* userdata);

// Watches the desktop services behind the portal that serve one of its
// interfaces (portalServices above). A session made through the portal
// lives in such a service: when it dies, the portal keeps the session and
// goes on accepting calls for it, which reach nobody. Whoever holds a
// session hears here that its service went away (`left`) or that a service
// took the name again (`arrived`), and makes a new session.
// Used on the thread that dispatches `bus`; the handler runs there.
class PortalServiceWatch {
public:
    using Handler = std::function<void(bool left, bool arrived)>;
    PortalServiceWatch(const char* implInterface, Handler handler);
    ~PortalServiceWatch();
    PortalServiceWatch(const PortalServiceWatch&) = delete;
    PortalServiceWatch& operator=(const PortalServiceWatch&) = delete;

    // Adds the services that serve the interface now to those watched
    // (each asked at most `timeoutUsec`); once a session exists.
    void watchRunning(sd_bus* bus, std::uint64_t timeoutUsec);
    // Whether a watched service has no owner now (one is known, and it died).
    bool anyGone() const;
    // Stops watching every name (before the bus goes).
    void clear();

private:
    static int onOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*);
    struct Watched {
        sd_bus_slot* slot = nullptr;
        bool owned = true;
    };
    std::string interface_;
    Handler handler_;
    std::map<std::string, Watched> watched_;
};

}  // namespace platform::dbus
