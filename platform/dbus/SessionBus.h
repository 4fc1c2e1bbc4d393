#pragma once

// The few sd-bus pieces the services that talk to the desktop's session bus
// share: owning handles, a fresh client connection to the bus an
// environment names, and errors in the layer's `Error` form.

#include <systemd/sd-bus.h>

#include <memory>
#include <string_view>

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

}  // namespace platform::dbus
