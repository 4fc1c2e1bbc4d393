#pragma once

// What the tests' desktop portals share: a connection that owns
// org.freedesktop.portal.Desktop (or another service's name) on a test's
// session bus and is served on a thread of its own, and the portal's request conventions (a request answers
// with its object path at once and with a Response signal on that object
// later; the path is built from the caller's name and its handle_token).

#include <systemd/sd-bus.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/dbus/SessionBus.h"
#include "platform/runtime/Error.h"

namespace testsupport::portal {

inline constexpr const char* kName = platform::dbus::kPortalName;
inline constexpr const char* kPath = platform::dbus::kPortalPath;
inline constexpr const char* kNotAllowed = "org.freedesktop.portal.Error.NotAllowed";

// An a{sv} of strings and numbers, as the portals' options and results are
// (read with platform::dbus::readVardict).
using Options = platform::dbus::Vardict;

// The caller's unique name as request and session paths spell it (no ':', '.' as '_').
std::string senderPart(sd_bus_message* m);
// The request object of a call with these options.
std::string requestPath(sd_bus_message* m, const Options& options);
// The session object a CreateSession call with these options makes.
std::string sessionPath(sd_bus_message* m, const Options& options);

// The session objects a portal hands out, each answering Close. Both
// callbacks run on the serving thread.
struct SessionObjects {
    std::function<bool(const std::string& path)> exists;
    std::function<void(const std::string& path)> closedByClient;
};
// Serves `objects` (which must outlive the connection) below the sessions' path.
int addSessionObjects(sd_bus* bus, SessionObjects* objects);

// Emits the Response of `request`: `code` (0 allowed, 1 cancelled, 2 failed)
// and `results`; `more` appends further {sv} entries to them.
int respond(sd_bus* bus, const std::string& request, std::uint32_t code, const Options& results,
            const std::function<int(sd_bus_message*)>& more = {});
// Replies to the call `m` with the request object `request`, then emits its Response.
int replyAndRespond(sd_bus_message* m, const std::string& request, std::uint32_t code, const Options& results,
                    const std::function<int(sd_bus_message*)>& more = {});

class Connection {
public:
    Connection() = default;
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Connects to the bus at `busAddress`, lets `setup` add the service's
    // objects (with floating slots, freed with the connection), takes the
    // service's name (the portal's unless told otherwise) and serves until stop().
    platform::Status start(const std::string& busAddress, const std::function<int(sd_bus*)>& setup,
                           const char* name = kName);
    // Gives the name up and disconnects (the bus sees the owner go).
    void stop();
    bool running() const { return thread_.joinable(); }
    // Runs `job` on the serving thread, between messages.
    void post(std::function<void()> job);
    sd_bus* bus() const { return bus_; }

private:
    void serve();

    sd_bus* bus_ = nullptr;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::deque<std::function<void()>> jobs_;
    std::thread thread_;
};

}  // namespace testsupport::portal
