#include "platform/dbus/SessionBus.h"

#include <cstring>
#include <filesystem>
#include <string>

namespace platform::dbus {

Error busError(std::string_view domain, int code, const sd_bus_error* error, std::string_view what) {
    std::string detail = error && error->message ? error->message : std::strerror(code < 0 ? -code : code);
    std::string name = error && error->name ? error->name : "errno";
    return Error::make(std::string(domain), 1, name, std::string(what) + ": " + detail);
}

bool meansNoServer(const sd_bus_error& error) {
    if (!error.name) return false;
    const std::string_view name = error.name;
    return name == SD_BUS_ERROR_SERVICE_UNKNOWN || name == SD_BUS_ERROR_NAME_HAS_NO_OWNER ||
           name.starts_with("org.freedesktop.DBus.Error.Spawn.") || name == SD_BUS_ERROR_NO_REPLY ||
           name == SD_BUS_ERROR_TIMEOUT;
}

Result<Bus> connectSessionBus(const Environment& env, std::string_view domain) {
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
    Bus bus(raw);
    if ((r = sd_bus_set_address(raw, address.c_str())) < 0 || (r = sd_bus_set_bus_client(raw, 1)) < 0 ||
        (r = sd_bus_start(raw)) < 0)
        return fail(busError(domain, r, nullptr, "cannot connect to the session bus"));
    return bus;
}

}  // namespace platform::dbus
