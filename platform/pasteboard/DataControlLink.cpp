/*
 * Connects to a Wayland compositor, binds its seat and data-control manager from the registry, and
 * destroys them in reverse order. open fills the fields from the registry listener during one
 * round trip and checks them after it; describeError words the display's error state after a
 * failed call.
 */
#include "platform/pasteboard/DataControlLink.h"

#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace platform {

// Every failure shares domain and code 1; the case name and text tell them apart.
Error dataControlFailure(std::string caseName, const std::string& what) {
    return Error::make("WaylandDataControlPasteboard", 1, std::move(caseName), "Wayland data-control: " + what);
}

// Objects go before the display they live on, which is disconnected last; members a failed open
// left null are skipped.
DataControlLink::~DataControlLink() {
    if (device) zwlr_data_control_device_v1_destroy(device);
    if (manager) zwlr_data_control_manager_v1_destroy(manager);
    if (seat) wl_seat_destroy(seat);
    if (registry) wl_registry_destroy(registry);
    if (display) wl_display_disconnect(display);
}

std::string DataControlLink::describeError() const {
    const int err = wl_display_get_error(display);
    // EPROTO marks a protocol error; its code, interface and object id are reported, e.g.
    // 'protocol error 1 on wl_seat@3'.
    if (err == EPROTO) {
        const wl_interface* interface = nullptr;
        std::uint32_t id = 0;
        const std::uint32_t code = wl_display_get_protocol_error(display, &interface, &id);
        return "protocol error " + std::to_string(code) + " on " + (interface ? interface->name : "?") + "@" +
               std::to_string(id);
    }
    // Zero means no local error: the compositor closed the connection.
    return err ? std::strerror(err) : "the compositor closed the connection";
}

Status DataControlLink::open(const Environment& env, std::uint32_t maxVersion) {
    std::string name = env.value("WAYLAND_DISPLAY");
    if (name.empty()) return fail(dataControlFailure("noDisplay", "no Wayland display (WAYLAND_DISPLAY is not set)"));
    // An absolute path: the display is the one `env` names, whatever this process's runtime folder.
    if (name.front() != '/') {
        const std::string runtime = env.value("XDG_RUNTIME_DIR");
        if (runtime.empty()) return fail(dataControlFailure("noDisplay", "XDG_RUNTIME_DIR is not set"));
        name = runtime + "/" + name;
    }
    display = wl_display_connect(name.c_str());
    if (!display) return fail(dataControlFailure("noDisplay", "cannot connect to " + name));

    // The listener lowers this cap to the offered version: a cap of 2 with an offer of 1 binds
    // version 1.
    version = maxVersion;
    registry = wl_display_get_registry(display);
    static const wl_registry_listener registryListener = {
        [](void* d, wl_registry* r, std::uint32_t name, const char* interface, std::uint32_t offered) {
            auto* link = static_cast<DataControlLink*>(d);
            // Only the first seat and manager announced are bound; later ones are skipped.
            if (std::strcmp(interface, wl_seat_interface.name) == 0 && !link->seat) {
                link->seat = static_cast<wl_seat*>(wl_registry_bind(r, name, &wl_seat_interface, 1));
            } else if (std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0 && !link->manager) {
                link->version = std::min(offered, link->version);
                link->manager = static_cast<zwlr_data_control_manager_v1*>(
                    wl_registry_bind(r, name, &zwlr_data_control_manager_v1_interface, link->version));
            }
        },
        [](void*, wl_registry*, std::uint32_t) {},
    };
    wl_registry_add_listener(registry, &registryListener, this);
    // This round trip runs the listener for every announced global before the checks below.
    if (wl_display_roundtrip(display) < 0) return fail(dataControlFailure("connectionLost", describeError()));
    if (!manager)
        return fail(dataControlFailure("unsupported",
                                       "the compositor offers no data-control (zwlr_data_control_manager_v1)"));
    if (!seat) return fail(dataControlFailure("noSeat", "the compositor has no seat"));
    return ok();
}

}  // namespace platform
